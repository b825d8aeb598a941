// An operating system's DMI utility, as the runner's OS side plays it: it finds the software-SMI
// mailbox through the "UEFI" ACPI table, and asks the PnP SMBIOS functions for a record (51h) and
// then to change one of its strings (52h), each request left in the mailbox's caller block and
// raised on port 0xB2. It reaches the firmware only as an operating system does: memory by
// physical address (run-time memory through its virtual alias), the port, and the tables.
#pragma once

#include <string>

#include "host/platform.h"

namespace host {

struct DmiStringEdit {
  UINT16 handle = 0;
  UINT8 offset = 0;
  std::string text;
};

// "HANDLE:OFFSET=TEXT" (numbers in C form: 0x1 or 1); false with *error naming what is wrong.
bool ParseDmiStringEdit(const std::string &value, DmiStringEdit *edit, std::string *error);

struct DmiUtilityResult {
  bool reached = false;    // the mailbox answered both requests
  UINT16 getStatus = 0;    // 51h
  UINT16 setStatus = 0;    // 52h (not asked when 51h failed)
  std::string why;         // when not reached
};

DmiUtilityResult SetDmiString(HostPlatform &platform, const DmiStringEdit &edit);
// One line for the runner: what was asked and the statuses.
std::string DescribeDmiResult(const DmiStringEdit &edit, const DmiUtilityResult &result);

}  // namespace host
