// boardsim: builds the default board, boots the firmware images on it and prints its serial
// console (COM1) on standard output. A reset boots the board again with the same flash and CMOS;
// the run ends when the operating system shuts the board down or nothing more can run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/board/board.h"
#include "host/board/boot_board.h"
#include "host/board/os_side.h"
#include "host/board/secure_boot_setup.h"
#include "host/core/reset.h"
#include "host/devices/pit_speaker.h"
#include "host/devices/post_code.h"
#include "tools/boardsim/image_report.h"
#include "uefi/protocol/bds.h"

namespace {

struct RunnerOptions {
  host::BoardOptions board;
  std::vector<std::pair<std::u16string, std::vector<UINT8>>> espFiles;
  std::vector<std::string> disks;
  host::SscKind nvmeSsc = host::SscKind::Opal2;
  host::SecureBootKeys keys;
  host::OsSideOptions os;
  std::string acpiDir;
  int maxBoots = 16;
  bool showPost = false;
  bool showBeeps = false;
  bool showDebug = false;
};

void Usage() {
  std::fprintf(stderr,
               "usage: boardsim [options]\n"
               "  --flash FILE     the board's flash image (created on first use;\n"
               "                   default: %s/flash.img)\n"
               "  --efivars DIR    at the OS hand-off, write the run-time variables there as an\n"
               "                   efivarfs folder (EFIVARFS_PATH=DIR/ efivar -l reads it)\n"
               "  --os-command CMD at the OS hand-off, run CMD with EFIVARFS_PATH set to the\n"
               "                   exported folder (a temporary one without --efivars), then\n"
               "                   apply what it created, changed or deleted there through\n"
               "                   SetVariable, printing each refused write with its status\n"
               "  --acpi DIR       at the OS hand-off, write the ACPI tables there (iasl -d reads them)\n"
               "  --images DIR     the firmware images to boot (default: %s)\n"
               "  --max-boots N    stop after N boots (default 16)\n"
               "  --post           print the POST codes of each boot\n"
               "  --beeps          print the beeps of each boot\n"
               "  --debug          print the images' raw debug output\n"
               "  --esp SRC=PATH   put the host file SRC on the ESP as PATH (for example\n"
               "                   --esp grubx64.efi=\\EFI\\BOOT\\BOOTX64.EFI); repeatable\n"
               "  --disk DIR       one more fixed SATA disk whose ESP holds the files below DIR\n"
               "                   (DIR/EFI/fedora/shimx64.efi is \\EFI\\fedora\\shimx64.efi); repeatable\n"
               "  --disk DIR,ssc=KIND\n"
               "                   the same with a TCG TPer of that kind behind its trusted commands\n"
               "  --nvme-ssc KIND  the board's NVMe disk's TPer: opal2 (the default, no owner),\n"
               "                   opalite, pyrite1, pyrite2, ruby, enterprise, or none; its state\n"
               "                   is kept beside the flash file (FILE.nvme-tper)\n"
               "  --pk FILE, --db FILE, --dbx FILE, --dbt FILE\n"
               "                   Secure Boot keys as EFI signature lists (efitools' .esl): on a\n"
               "                   board without a PK they are enrolled, PK last, and the board\n"
               "                   resets so that the next boot runs with Secure Boot on\n"
               "  --audit-mode     on a board without a PK, set AuditMode: images are checked,\n"
               "                   recorded and run\n"
               "exit status: 0 when the operating system shut the board down (or the runner\n"
               "handed it over itself), 3 when the board halted, 1 on an error or too many boots\n",
               FW_BOARD_DIR, FW_IMAGE_DIR);
}

bool ReadHostFile(const std::string &path, std::vector<UINT8> &bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "boardsim: cannot read %s\n", path.c_str());
    return false;
  }
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool ParseArgs(int argc, char **argv, RunnerOptions &out) {
  out.board.flashFile = std::string(FW_BOARD_DIR) + "/flash.img";
  out.board.imageFolder = FW_IMAGE_DIR;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string &dst) {
      if (i + 1 >= argc) return false;
      dst = argv[++i];
      return true;
    };
    std::string number;
    if (a == "--flash") {
      if (!value(out.board.flashFile)) return false;
    } else if (a == "--efivars") {
      if (!value(out.os.efivarsDir)) return false;
    } else if (a == "--os-command") {
      if (!value(out.os.command)) return false;
    } else if (a == "--acpi") {
      if (!value(out.acpiDir)) return false;
    } else if (a == "--images") {
      if (!value(out.board.imageFolder)) return false;
    } else if (a == "--max-boots") {
      if (!value(number)) return false;
      out.maxBoots = std::atoi(number.c_str());
      if (out.maxBoots < 1) return false;
    } else if (a == "--post") {
      out.showPost = true;
    } else if (a == "--beeps") {
      out.showBeeps = true;
    } else if (a == "--debug") {
      out.showDebug = true;
    } else if (a == "--esp") {
      std::string placement;
      if (!value(placement)) return false;
      const size_t eq = placement.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == placement.size() || placement[eq + 1] != '\\') return false;
      std::vector<UINT8> bytes;
      if (!ReadHostFile(placement.substr(0, eq), bytes)) return false;
      out.espFiles.emplace_back(std::u16string(placement.begin() + long(eq) + 1, placement.end()), std::move(bytes));
    } else if (a == "--disk") {
      std::string dir;
      if (!value(dir)) return false;
      const size_t comma = dir.rfind(",ssc=");
      if (comma != std::string::npos) {
        host::SscKind kind;
        if (!host::ParseSscKind(dir.substr(comma + 5), kind)) return false;
        dir.resize(comma);
        if (kind != host::SscKind::None) {
          // The SATA drive model with trusted commands is not on this board yet.
          std::fprintf(stderr, "boardsim: --disk %s,ssc=%s: the board's SATA disks have no trusted commands yet\n", dir.c_str(), host::SscKindName(kind));
          return false;
        }
      }
      if (!std::filesystem::is_directory(dir)) return false;
      out.disks.push_back(dir);
    } else if (a == "--nvme-ssc") {
      std::string kind;
      if (!value(kind) || !host::ParseSscKind(kind, out.nvmeSsc)) return false;
    } else if (a == "--audit-mode") {
      out.keys.auditMode = true;
    } else if (a == "--pk" || a == "--db" || a == "--dbx" || a == "--dbt") {
      std::string file;
      auto &database = a == "--pk" ? out.keys.pk : a == "--db" ? out.keys.db : a == "--dbx" ? out.keys.dbx : out.keys.dbt;
      if (!value(file) || !ReadHostFile(file, database) || database.empty()) return false;
    } else {
      return false;
    }
  }
  return true;
}

const char *CauseName(host::ResetCause cause) {
  switch (cause) {
    case host::ResetCause::ResetSystem: return "ResetSystem";
    case host::ResetCause::ResetPort: return "reset port 0xCF9";
    case host::ResetCause::DeadLoop: return "halted";
    case host::ResetCause::PowerCut: return "power cut";
    case host::ResetCause::Shutdown: return "shutdown";
    case host::ResetCause::Watchdog: return "watchdog";
  }
  return "reset";
}

void PrintBootRecord(host::HostPlatform &platform, const RunnerOptions &options) {
  if (options.showPost)
    for (const auto &entry : platform.Devices().post.Log())
      std::fprintf(stderr, "boardsim: POST 0x%02llX at %llu us\n", static_cast<unsigned long long>(entry.Code()),
                   static_cast<unsigned long long>(entry.timeNs / 1000));
  if (options.showBeeps)
    for (const auto &beep : platform.Devices().pit.Beeps())
      std::fprintf(stderr, "boardsim: beep %.0f Hz for %llu ms\n", beep.frequencyHz,
                   static_cast<unsigned long long>(beep.durationNs / 1000000));
  if (options.showDebug) {
    for (const auto &[name, status] : platform.Images().Started())
      std::fprintf(stderr, "boardsim: started %s: 0x%llX\n", name.c_str(), static_cast<unsigned long long>(status));
    if (!platform.DebugLog().empty()) std::fprintf(stderr, "%s", platform.DebugLog().c_str());
  }
}

}  // namespace

int main(int argc, char **argv) {
  RunnerOptions options;
  if (!ParseArgs(argc, argv, options)) {
    Usage();
    return 2;
  }
  if (!options.board.flashFile.empty()) {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(options.board.flashFile).parent_path(), error);
  }
  host::CurrentOsSideOptions() = options.os;

  try {
    // The boot side: the disk with its ESP and the operating system, the loaders and the post
    // manager, on the variables of the board.
    host::BootBoardOptions bootOptions;
    bootOptions.ownVariables = false;
    bootOptions.espFiles = options.espFiles;
    bootOptions.extraDisks = options.disks;
    bootOptions.nvmeSsc = options.nvmeSsc;
    if (!options.board.flashFile.empty()) bootOptions.nvmeTperFile = options.board.flashFile + ".nvme-tper";
    // The operating system's side, once it runs: the efivarfs export and the command's changes.
    bootOptions.whileRunning = [&options](EFI_RUNTIME_SERVICES *rt) {
      std::string log;
      const bool ok = host::RunOsSide(rt, options.os, &log);
      std::fprintf(stderr, "%s", log.c_str());
      if (!ok) std::fprintf(stderr, "boardsim: the operating system's side failed\n");
    };
    host::BootBoard bootBoard(bootOptions);
    host::SecureBootSetup secureBootSetup(options.keys);
    options.board.customize = [&bootBoard, &secureBootSetup](host::HostPlatform &platform) {
      bootBoard.Attach(platform);
      secureBootSetup.Attach(platform);
    };
    host::Board board(options.board);
    for (int boot = 1; boot <= options.maxBoots; ++boot) {
      std::fprintf(stderr, "boardsim: boot %d\n", boot);
      bool stop = false;
      bool halted = false;
      {
        host::BoardSession session(board);
        host::HostPlatform &platform = session.Platform();
        platform.Devices().uart.OnTransmit([](UINT8 byte) {
          std::fputc(byte, stdout);
          if (byte == '\n') std::fflush(stdout);
        });
        // The table is read while boot services last (its memory is gone after the hand-off).
        std::vector<std::string> executionInfo;
        platform.Images().SetObserver([&platform, &executionInfo](const host::Images::ImageEvent &event) {
          std::fprintf(stderr, "boardsim: %s\n", boardsim::DescribeImageEvent(event, boardsim::ModeOf(platform.RuntimeServices())).c_str());
          if (event.kind == host::Images::ImageEvent::Kind::Allowed || event.kind == host::Images::ImageEvent::Kind::Refused)
            executionInfo = boardsim::ExecutionInfoLines(platform.SystemTable());
        });
        try {
          platform.Dispatch();
          void *bds = nullptr;
          if (platform.BootServices()->LocateProtocol(&kEfiBdsArchProtocolGuid, nullptr, &bds) != EFI_SUCCESS) {
            // No boot manager among the images: the runner hands the board to the OS itself.
            std::fprintf(stderr, "boardsim: no boot manager; handing the board to the operating system\n");
            EFI_RUNTIME_SERVICES *rt = host::EnterOperatingSystem(platform, platform.Core().CoreImageHandle());
            std::string log;
            bool ok = rt != nullptr && host::RunOsSide(rt, options.os, &log);
            std::fprintf(stderr, "%s", log.c_str());
            if (!ok) std::fprintf(stderr, "boardsim: the operating-system hand-off failed\n");
            stop = true;
          } else {
            platform.RunDxe();
          }
        } catch (const host::ResetException &reset) {
          std::fflush(stdout);
          std::fprintf(stderr, "boardsim: %s: %s\n", CauseName(reset.cause), reset.reason.c_str());
          stop = reset.cause == host::ResetCause::Shutdown || reset.cause == host::ResetCause::DeadLoop;
          halted = reset.cause == host::ResetCause::DeadLoop;
        }
        std::fflush(stdout);
        for (const std::string &line : secureBootSetup.Log()) std::fprintf(stderr, "boardsim: secure boot: %s\n", line.c_str());
        for (const std::string &line : executionInfo) std::fprintf(stderr, "boardsim: %s\n", line.c_str());
        PrintBootRecord(platform, options);
        if (!bootBoard.SaveTperState()) std::fprintf(stderr, "boardsim: the drives' state could not be written\n");
        if (stop)
          for (const std::string &line : bootBoard.TperReport()) std::fprintf(stderr, "boardsim: %s\n", line.c_str());
        if (stop && !options.acpiDir.empty()) {
          std::error_code error;
          std::filesystem::create_directories(options.acpiDir, error);
          auto files = session.DumpAcpiTables(options.acpiDir);
          std::fprintf(stderr, "boardsim: %zu ACPI tables written to %s\n", files.size(), options.acpiDir.c_str());
        }
      }
      // A board that halts has stopped too, but not the way a booted system does.
      if (stop) return halted ? 3 : 0;
    }
    std::fprintf(stderr, "boardsim: stopped after %d boots\n", options.maxBoots);
    return 1;
  } catch (const std::exception &error) {
    std::fprintf(stderr, "boardsim: %s\n", error.what());
    return 1;
  }
}
