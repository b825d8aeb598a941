// A small valid PE32+ file for a host program: one code section and the section naming the
// program. The board puts it on the ESP; tests use it and variants of it.
#pragma once

#include <string>
#include <vector>

#include "uefi/base.h"

namespace host {

// subsystem: 10 application, 11 boot-service driver, 12 run-time driver. An empty program name
// leaves the naming section out (an ordinary image).
std::vector<UINT8> BuildHostProgramPe(const std::string &program, UINT16 subsystem = 10);

}  // namespace host
