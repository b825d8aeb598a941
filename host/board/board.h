// The default board: what lives across boots (flash, CMOS, the in-memory variable store until
// the variable drivers take over) and what one boot adds to a fresh platform (the flash services,
// the PCD store, the HII database, the variable service, the HOBs). The runner and the integration
// tests build boards from it in a few lines.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/devices/cmos_rtc.h"
#include "host/flash/flash_part.h"
#include "host/platform.h"
#include "host/vars/variable_store.h"

namespace host {

struct BoardOptions {
  // The board's flash image; created 0xFF-filled on first use. Empty: a flash that lives only in
  // memory for the life of the Board.
  std::string flashFile;
  // Where the board keeps its CMOS and its in-memory variables between runs; empty: beside the
  // flash file (or nowhere when that is empty too).
  std::string stateDir;
  std::string imageFolder;
  EFI_BOOT_MODE bootMode = BOOT_WITH_FULL_CONFIGURATION;
  // Runs after the default board has been laid out and before any image: a test or a runner
  // option adds devices, HOBs, variables or protocols here.
  std::function<void(HostPlatform &)> customize;
  // Secure Boot as the variable services publish it, while the board's variables are the host's
  // in-memory ones: the SecureBoot flag of every boot, and the image databases (each one given is
  // stored, as an authenticated variable, before the first boot of this run).
  struct SecureBoot {
    bool enabled = false;
    std::vector<UINT8> db, dbx, dbt;
  } secureBoot;
};

class BoardSession;

class Board {
 public:
  explicit Board(BoardOptions options);
  ~Board();
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  FlashPart &Flash() { return *flash_; }
  CmosState &Cmos() { return cmos_; }
  VariableStore &Variables() { return *variables_; }
  const BoardOptions &Options() const { return options_; }

  // Saves what must outlive the process (CMOS; flash and variables save themselves).
  void Save() const;

 private:
  friend class BoardSession;
  BoardOptions options_;
  std::string cmosFile_;
  CmosState cmos_;
  std::unique_ptr<FlashPart> flash_;
  std::unique_ptr<VariableStore> variables_;
  bool databasesStored_ = false;
};

// One boot of a board: the platform and the services the board installs into it. The services go
// before the platform does, since they live in its memory.
class BoardSession {
 public:
  explicit BoardSession(Board &board);
  ~BoardSession();
  BoardSession(const BoardSession &) = delete;
  BoardSession &operator=(const BoardSession &) = delete;

  HostPlatform &Platform() { return *platform_; }
  Board &GetBoard() { return board_; }
  // Writes every installed ACPI table to DIR as NAME.dat (iasl -d reads them); the file names.
  std::vector<std::string> DumpAcpiTables(const std::string &dir) const;

 private:
  void LayOut(HostPlatform &platform);
  void PublishSecureBoot();
  struct Services;
  Board &board_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<HostPlatform> platform_;
};

}  // namespace host
