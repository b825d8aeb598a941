// boardsim: builds the default board, boots the firmware images on it and prints its serial
// console (COM1) on standard output. A reset boots the board again with the same flash and CMOS;
// the run ends when the operating system shuts the board down or nothing more can run.
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/board/board.h"
#include "host/board/efivarfs.h"
#include "host/board/boot_board.h"
#include "host/board/os_side.h"
#include "host/board/secure_boot_setup.h"
#include "host/board/status_text.h"
#include "host/board/variable_files.h"
#include "host/bmc/ipmi_sim_peer.h"
#include "host/core/images.h"
#include "host/core/reset.h"
#include "host/devices/pit_speaker.h"
#include "host/devices/post_code.h"
#include "host/pe/pe_writer.h"
#include "host/tpm/swtpm_client.h"
#include "host/tpm/tcg_service.h"
#include "tools/boardsim/key_files.h"
#include "tools/boardsim/image_report.h"
#include "uefi/event_groups.h"
#include "uefi/protocol/bds.h"
#include "uefi/protocol/ipmi_info.h"

namespace {

// Turns the command line into one RunnerOptions record, builds the objects that outlive a reset
// (the boot side, the BMC link, the board with its flash) and then boots in a loop, with a new
// session and platform per pass. A kOptions row parses and stores one option; main refuses pairs
// that contradict each other before it builds the board. A boot normally ends when the firmware
// throws ResetException, whose cause decides whether the loop goes on and which exit status is
// returned. Serial bytes go to standard output and the runner's own messages to standard error, so
// the two can be captured apart.
struct RunnerOptions {
  host::BoardOptions board;
  std::vector<std::pair<std::u16string, std::vector<UINT8>>> espFiles;
  std::vector<std::string> disks;
  std::vector<UINT8> nicRom;
  bool csm = false, usbNics = false;
  long redfishPolls = -1;  // -1: no Redfish host interface
  std::vector<UINT8> pxeImage;
  // 0 means that no running ipmi_sim was named; ReadCount refuses 0, so a port given by the user
  // cannot be mistaken for it.
  UINT16 ipmiSimPort = 0;
  host::SscKind nvmeSsc = host::SscKind::Opal2;
  // Entry i belongs to disks[i]. The --disk row lengthens both together, and main hands both to
  // the boot side, so neither may be sorted or trimmed alone.
  std::vector<host::SscKind> diskSsc;  // beside `disks`
  host::SecureBootKeys keys;
  host::OsSideOptions os;
  std::string acpiDir;
  std::string pciFile;
  std::string saveLoader;
  std::string eventLog;
  std::vector<std::vector<UINT8>> capsules;
  // Between 1 and 1000000: the --max-boots row refuses 0 and clamps larger counts so that they fit
  // an int.
  int maxBoots = 16;
  UINT64 powerCut = 0;  // the flash operation that loses power; 0: none
  bool showFlashOps = false;
  bool ipmiSim = false;      // the BMC is OpenIPMI's ipmi_sim, started and stopped by the runner
  // Kept so that main can refuse --fru together with --ipmi-sim-port, where the runner has no way
  // to hand the image to a BMC that is already running.
  bool fruGiven = false;     // --fru replaced a FRU device's image
  bool bmcClearCmos = false;  // the board's BMC holds a CMOS-clear request in its boot flags
  bool ipmiLog = false;
  bool showPost = false;
  bool showBeeps = false;
  bool showDebug = false;
  // The BMC's side: variables it writes through the out-of-band hooks, an image it hands back,
  // and where to put the image it received.
  std::vector<host::OobVariableWrite> oobWrites;
  std::vector<UINT8> oobBootSettings;
  std::vector<host::OobFileUpload> oobFiles;
  std::vector<host::OobKeyHandOver> oobKeys;
  std::string bmcImageFile;
  // Setup entered at each boot screen, with what is answered there the first time.
  host::SetupScript setup;
  host::VariableFiles variables;
  std::vector<std::string> smartFail;
  // Outlives the boots: main queues what is left at the start of a boot and afterwards drops from
  // the front the keys that boot consumed.
  std::deque<EFI_INPUT_KEY> typed;  // --keys, left to type
  std::string identifyDir;
  std::vector<host::BootBoardOptions::TimedKeys> timedKeys;  // --key
  std::string usbKeyDir;
  bool usbKeyReadOnly = false;
};

// The exit statuses.
constexpr int kExitShutdown = 0, kExitError = 1, kExitUsage = 2, kExitHalted = 3, kExitPowerCut = 4;

// Replaces `bytes` with the file's contents, read in binary so that nothing is translated. An
// empty file is a success with an empty vector; the options for which that makes no sense test for
// it themselves.
bool ReadHostFile(const std::string &path, std::vector<UINT8> &bytes, std::string &error) {
  std::ifstream in(path, std::ios::binary);
  // The comma expression stores the message and yields false in one statement. The parsers below
  // use the same form, so a false result comes with text for ParseArgs to print.
  if (!in) return (error = "cannot read " + path + ": " + std::strerror(errno)), false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return (error = "cannot read " + path + ": " + std::strerror(errno)), false;
  return true;
}

// Succeeds if the whole text is a decimal number from 1 to the UINT64 maximum. from_chars takes no
// sign for an unsigned type and no leading space, and reports overflow; comparing `end` with the
// end of the text refuses "12x", for which `out` has already become 12, so a caller must drop the
// value when this returns false.
bool ReadCount(const std::string &text, UINT64 &out, std::string &error) {
  const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (fault != std::errc() || end != text.data() + text.size() || out == 0)
    return (error = "wants a whole number from 1, not '" + text + "'"), false;
  return true;
}

// "N=FILE", N a number 0-255 (named `what` in the error), and the file's bytes.
bool ReadNumberedFile(const std::string &text, const char *what, UINT8 &number, std::vector<UINT8> &data, std::string &error) {
  const size_t eq = text.find('=');
  unsigned value = 0;
  const char *digits = text.data();
  // Without an equals sign the range is empty, which from_chars reports as an error, so the search
  // result npos is not used as a length.
  const auto [end, fault] = std::from_chars(digits, digits + (eq == std::string::npos ? 0 : eq), value);
  // The npos test has to come before `end != digits + eq`, which would otherwise form a pointer
  // far outside the text. "7=db.esl" gives eq 1, value 7 and the path from index 2; "=f", "7=",
  // "7x=f" and "256=f" are refused.
  if (eq == 0 || eq == std::string::npos || eq + 1 == text.size() || fault != std::errc() || end != digits + eq || value > 0xFF)
    return (error = std::string("wants ") + what + "=FILE, " + what + " 0-255"), false;
  number = static_cast<UINT8>(value);
  return ReadHostFile(text.substr(eq + 1), data, error);
}

// PORT (control at PORT + 1, as tpm2-tools' swtpm TCTI has it) or CMDPORT:CTRLPORT.
bool ReadTpmPorts(const std::string &text, host::BoardOptions &board, std::string &error) {
  // One port number that fills its part of the text, from 1 to 65535. The value is parsed as 32
  // bits so that 65536 is seen and refused rather than wrapped, and `out` is written only on
  // success.
  auto port = [](std::string_view part, UINT16 *out) {
    UINT32 value = 0;
    const auto [end, fault] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (fault != std::errc() || end != part.data() + part.size() || value == 0 || value > 0xFFFF) return false;
    *out = static_cast<UINT16>(value);
    return true;
  };
  const size_t colon = text.find(':');
  UINT16 command = 0, control = 0;
  // A lone port stops at 65534, because the control port is the next number and 65535 + 1 would
  // wrap to 0 in 16 bits. The comma expression sets `control` and yields true, so "2321" gives
  // 2321 and 2322.
  const bool ok = colon == std::string::npos ? port(text, &command) && command < 0xFFFF && (control = UINT16(command + 1), true)
                                             : port(std::string_view(text).substr(0, colon), &command) &&
                                                   port(std::string_view(text).substr(colon + 1), &control);
  if (!ok) return (error = "wants CMDPORT:CTRLPORT (or PORT, with the control port at PORT+1), ports from 1 to 65535"), false;
  // The board options are touched only after both ports have passed, so a refused value leaves no
  // half-set pair. main takes a nonzero command port as the sign that a TPM is to be probed.
  board.tpmCommandPort = command;
  board.tpmControlPort = control;
  return true;
}

// Checks a folder at the time the option is parsed, so that a bad path is named beside its option.
// The error_code form of status reports failure without throwing, which matters because parsing
// runs outside main's try block.
bool ReadFolder(const std::string &dir, std::string &error) {
  std::error_code code;
  const auto status = std::filesystem::status(dir, code);
  if (!std::filesystem::exists(status)) return (error = "no such folder"), false;
  if (!std::filesystem::is_directory(status)) return (error = "not a folder"), false;
  // A folder needs two rights: read to list its entries and execute to reach the files in it.
  // access sets errno, which is turned into text at once, before another call can change it.
  if (::access(dir.c_str(), R_OK | X_OK) != 0) return (error = std::string("the folder cannot be read: ") + std::strerror(errno)), false;
  return true;
}

// SECONDS:TEXT: a whole or decimal number of seconds (at most six decimals), then the keys.
bool ReadTimedKeys(const std::string &value, host::BootBoardOptions::TimedKeys &out, std::string &error) {
  // The first colon ends the time, so the keys may contain colons themselves: "1:a:b" types "a:b".
  const size_t colon = value.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == value.size()) return (error = "wants SECONDS:TEXT"), false;
  const std::string seconds = value.substr(0, colon);
  const size_t dot = seconds.find('.');
  // With no dot, substr(0, npos) is the whole string and the fraction stays empty. The dot is
  // looked at again below, because "2" is accepted while "2." is not.
  const std::string whole = seconds.substr(0, dot), fraction = dot == std::string::npos ? "" : seconds.substr(dot + 1);
  UINT64 us = 0, part = 0;
  auto digits = [](const std::string &text) { return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos; };
  // The digit limits keep the arithmetic in range: nine digits of seconds times 1000000 stay below
  // 10^15, well inside 64 bits, and six decimals stay below one second in microseconds. They also
  // make the from_chars results below safe to leave unchecked, since the text is known to be
  // digits.
  if (!digits(whole) || (dot != std::string::npos && (!digits(fraction) || fraction.size() > 6)) || whole.size() > 9)
    return (error = "wants a number of seconds before the colon, not '" + seconds + "'"), false;
  std::from_chars(whole.data(), whole.data() + whole.size(), us);
  us *= 1000000;
  if (!fraction.empty()) {
    std::from_chars(fraction.data(), fraction.data() + fraction.size(), part);
    // Scales the fraction to microseconds by the number of digits it lacks. For "2.5", part is 5
    // and is multiplied by ten five times to 500000, so atUs becomes 2500000; for "2.000001" the
    // loop does not run and part stays 1.
    for (size_t i = fraction.size(); i < 6; ++i) part *= 10;
  }
  out.atUs = us + part;
  out.text.clear();
  // Control characters are refused along with bytes above 0x7E, so Enter or Esc cannot be typed
  // this way; --keys has names for them.
  for (unsigned char c : value.substr(colon + 1)) {
    if (c < 0x20 || c > 0x7E) return (error = "the keys are printable ASCII characters"), false;
    out.text.push_back(static_cast<char16_t>(c));
  }
  return true;
}

// A key database from a file: only a well-formed chain of EFI signature lists goes to the board.
bool ReadKeyFile(const std::string &file, std::vector<UINT8> &database, std::string &error) {
  // `database` already holds the file's bytes when the check below refuses them. That does no harm
  // here, because a false result makes ParseArgs stop and main return before a board is built.
  if (!ReadHostFile(file, database, error)) return false;
  const std::string fault = boardsim::SignatureListFault(database);
  if (!fault.empty()) return (error = "not an EFI signature list: " + fault), false;
  return true;
}

// Key names for --keys: F1-F12, Esc, Up, Down, Right, Left, Enter, Space, or one character.
bool ReadKeys(const std::string &text, std::deque<EFI_INPUT_KEY> &keys, std::string &error) {
  // Pairs in the order of EFI_INPUT_KEY: scan code, then character. Function and arrow keys carry
  // a scan code and character 0, while Enter and Space carry scan code 0 and a character. Names
  // are matched exactly, so "enter" is not found.
  static const std::pair<const char *, EFI_INPUT_KEY> kNamed[] = {
      {"Up", {0x01, 0}},    {"Down", {0x02, 0}},   {"Right", {0x03, 0}},  {"Left", {0x04, 0}},   {"F1", {0x0B, 0}},    {"F2", {0x0C, 0}},
      {"F3", {0x0D, 0}},    {"F4", {0x0E, 0}},     {"F5", {0x0F, 0}},     {"F6", {0x10, 0}},     {"F7", {0x11, 0}},    {"F8", {0x12, 0}},
      {"F9", {0x13, 0}},    {"F10", {0x14, 0}},    {"F11", {0x15, 0}},    {"F12", {0x16, 0}},    {"Esc", {0x17, 0}},   {"Enter", {0, 0x0D}},
      {"Space", {0, u' '}},
  };
  size_t at = 0;
  // The bound includes text.size() so that an empty last item is looked at and refused. In "F1,"
  // the comma is at 2 and the next item starts at 3, the end of the text; its empty name is
  // reported as no such key. An empty option value fails in the same way.
  while (at <= text.size()) {
    const size_t comma = text.find(',', at);
    const std::string key = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    bool found = false;
    for (const auto &[name, value] : kNamed)
      if (key == name) found = (keys.push_back(value), true);
    // One printable character stands for itself with scan code 0. The range starts above 0x20, so
    // a blank has to be written as Space, and a comma cannot be given because it separates the
    // items.
    if (!found && key.size() == 1 && key[0] > 0x20 && key[0] < 0x7F) found = (keys.push_back({0, static_cast<CHAR16>(key[0])}), true);
    if (!found) return (error = "no such key '" + key + "' (F1-F12, Esc, Up, Down, Right, Left, Enter, Space or one character)"), false;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return true;
}

// The file is read and parsed while the command line is, so a malformed one stops the run before
// the board exists. The path goes to the parser with the bytes, since an efivarfs file carries the
// variable's name and GUID in its file name.
bool ReadVariableOption(RunnerOptions &o, const std::string &file, std::string &error) {
  std::vector<UINT8> bytes;
  if (!ReadHostFile(file, bytes, error)) return false;
  host::VariableFile variable;
  if (!host::ParseVariableFile(file, bytes, variable, error)) return false;
  o.variables.Add(std::move(variable));
  return true;
}

// One option of the command line. Each takes its value (when it has one) and says what is wrong
// with it; a new option is one more row.
struct Option {
  // Compared with the whole argument, so the value has to be the next argument: "--flash=FILE"
  // matches no row.
  const char *name;
  const char *value;  // the value's name in the usage; nullptr for a switch
  const char *help;   // lines after the first are indented under it
  // A plain function pointer, so a row's lambda cannot capture and has to leave its result in
  // `options`. A switch is called with an empty value. Returning false ends the parsing with
  // `error` as the message, even if some fields have been changed by then.
  bool (*take)(RunnerOptions &options, const std::string &value, std::string &error);
};

// The rows are printed by Usage in this order and searched by ParseArgs. Most rows that hold one
// value assign it, so giving the option again replaces it, while repeatable ones append. A
// switch's lambda returns the result of its assignment, which is both the stored true and the
// success.
const Option kOptions[] = {
    {"--flash", "FILE", "the board's flash image (created on first use;\ndefault: " FW_BOARD_DIR "/flash.img); its CMOS is kept beside it",
     [](RunnerOptions &o, const std::string &v, std::string &) { return o.board.flashFile = v, true; }},
    {"--efivars", "DIR",
     "a snapshot of the run-time variables as an efivarfs folder, written at the\nOS hand-off and again when --os-command is done (EFIVARFS_PATH=DIR/ efivar -l)",
     [](RunnerOptions &o, const std::string &v, std::string &) { return o.os.efivarsDir = v, true; }},
    {"--os-command", "CMD",
     "at the OS hand-off, run CMD (through /bin/sh) on the board's live efivarfs,\n"
     "mounted at $EFIVARFS_PATH and at /sys/firmware/efi/efivars: each write()\n"
     "is one SetVariable, answered at once (efibootmgr, efivar and efitools run\n"
     "unchanged); each SetVariable is logged as `efivars: write NAME` (with\n"
     "` refused: STATUS`) or `efivars: delete NAME`. Without FUSE, CMD works on a\n"
     "folder and its changes are sent when it exits",
     [](RunnerOptions &o, const std::string &v, std::string &) { return o.os.command = v, true; }},
    {"--acpi", "DIR", "at the OS hand-off, write the ACPI tables there (iasl -d reads them)",
     [](RunnerOptions &o, const std::string &v, std::string &) { return o.acpiDir = v, true; }},
    {"--smbios", "DIR", "when the OS side ends, write the SMBIOS table it found there as smbios3.bin and "
     "smbios2.bin (dmidecode --from-dump reads them)",
     [](RunnerOptions &o, const std::string &v, std::string &) { return o.os.smbiosDir = v, true; }},
    {"--dmi-string", "HANDLE:OFFSET=TEXT",
     "once --os-command is done, act as the OS's DMI utility: read the record\n"
     "(PnP 51h) and set the string field at OFFSET to TEXT (52h) through the\n"
     "\"UEFI\" ACPI table's mailbox and port 0xB2; the status is printed\n"
     "(`dmi: ... status 0x00 (success)`); repeatable",
     [](RunnerOptions &o, const std::string &v, std::string &e) {
       host::DmiStringEdit edit;
       if (!host::ParseDmiStringEdit(v, &edit, &e)) return false;
       o.os.dmiStrings.push_back(edit);
       return true;
     }},
    {"--pci", "FILE", "at the OS hand-off, write every PCI function's configuration space there\nas lspci -xxxx prints it (lspci -F FILE reads it)",
     [](RunnerOptions &o, const std::string &v, std::string &) { return o.pciFile = v, true; }},
    {"--images", "DIR", "the firmware images to boot (default: " FW_IMAGE_DIR ")",
     [](RunnerOptions &o, const std::string &v, std::string &e) { return ReadFolder(v, e) && (o.board.imageFolder = v, true); }},
    {"--max-boots", "N", "stop after N boots (default 16)",
     [](RunnerOptions &o, const std::string &v, std::string &e) {
       UINT64 n = 0;
       if (!ReadCount(v, n, e)) return false;
       // The clamp comes before the narrowing to int: 5000000000 would not fit and becomes
       // 1000000.
       o.maxBoots = static_cast<int>(std::min<UINT64>(n, 1000000));
       return true;
     }},
    {"--post", nullptr, "print the POST codes of each boot", [](RunnerOptions &o, const std::string &, std::string &) { return o.showPost = true; }},
    {"--beeps", nullptr, "print the beeps of each boot", [](RunnerOptions &o, const std::string &, std::string &) { return o.showBeeps = true; }},
    {"--debug", nullptr, "print the images started, their raw debug output and what the USB stack got",
     [](RunnerOptions &o, const std::string &, std::string &) { return o.showDebug = true; }},
    {"--esp", "SRC=PATH",
     "put the host file SRC on the ESP as PATH (for example\n--esp grubx64.efi=\\EFI\\BOOT\\BOOTX64.EFI); repeatable",
     [](RunnerOptions &o, const std::string &v, std::string &e) {
       const size_t eq = v.find('=');
       // The length test precedes v[eq + 1], so the character read is part of the path. The
       // leading backslash is required because the path is absolute on the ESP.
       if (eq == std::string::npos || eq == 0 || eq + 1 == v.size() || v[eq + 1] != '\\') return (e = "wants SRC=\\PATH"), false;
       std::vector<UINT8> bytes;
       if (!ReadHostFile(v.substr(0, eq), bytes, e)) return false;
       // The source is what stands before the first equals sign and the path starts right after
       // it: in "grubx64.efi=\EFI\BOOT\BOOTX64.EFI" eq is 11 and the copy begins at index 12 with
       // the backslash. Characters are widened one by one to UTF-16 units.
       o.espFiles.emplace_back(std::u16string(v.begin() + long(eq) + 1, v.end()), std::move(bytes));
       return true;
     }},
    {"--disk", "DIR",
     "one more fixed SATA disk whose ESP holds the files below DIR\n(DIR/EFI/fedora/shimx64.efi is \\EFI\\fedora\\shimx64.efi); repeatable; DIR,ssc=KIND puts a TCG TPer of that kind (as --nvme-ssc)\nbehind its trusted commands, its state kept beside the flash (FILE.sata-tper-PORT)",
     [](RunnerOptions &o, const std::string &v, std::string &e) {
       // DIR,ssc=KIND asks for a TPer behind the disk's trusted commands.
       std::string dir = v;
       // The last ",ssc=" counts, so a folder name may contain that text earlier on. Its five
       // characters are what the offsets below skip.
       const size_t comma = dir.rfind(",ssc=");
       if (comma != std::string::npos) {
         host::SscKind kind;
         // A first parse whose result is thrown away: it refuses an unknown kind before the disk
         // is added. The kind is parsed again further down, once there is an entry in diskSsc to
         // receive it.
         if (!host::ParseSscKind(dir.substr(comma + 5), kind)) return (e = "ssc= wants opal2, opalite, pyrite1, pyrite2, ruby, enterprise or none"), false;
         dir.resize(comma);
       }
       if (!ReadFolder(dir, e)) return false;
       o.disks.push_back(dir);
       // Gives this disk an entry of None, which the next line overwrites if a kind was asked for.
       // With a plain --disk followed by one with ssc=ruby, the vector is None, Ruby, in step with
       // `disks`.
       o.diskSsc.resize(o.disks.size(), host::SscKind::None);
       if (comma != std::string::npos) host::ParseSscKind(v.substr(comma + 5), o.diskSsc.back());
       return true;
     }},
    {"--nvme-ssc", "KIND",
     "the TCG TPer of the board's NVMe disk: opal2 (the default, no owner), opalite,\npyrite1, pyrite2, ruby, enterprise, or none; its state is kept beside the flash\nfile (FILE.nvme-tper) and reported at the hand-off",
     [](RunnerOptions &o, const std::string &v, std::string &e) {
       return host::ParseSscKind(v, o.nvmeSsc) || (e = "wants opal2, opalite, pyrite1, pyrite2, ruby, enterprise or none", false);
     }},
    {"--pxe", "FILE", "the file a boot server hands the network card's PXE boot (IPv4); without it\nno server answers",
     [](RunnerOptions &o, const std::string &v, std::string &e) {
       if (!ReadHostFile(v, o.pxeImage, e)) return false;
       if (o.pxeImage.empty()) return (e = "the file is empty"), false;
       return true;
     }},
    {"--fru", "ID=FILE",
     "FRU device ID (0-254) of the BMC holds the bytes of FILE (IPMI FRU format, at\nmost 65535 bytes) instead of the board's own image; under --ipmi-sim ipmi_sim\nserves it; repeatable",
     [](RunnerOptions &o, const std::string &v, std::string &e) {
       const auto eq = v.find('=');
       UINT32 id = 0;
       const auto [end, fault] = std::from_chars(v.data(), v.data() + (eq == std::string::npos ? 0 : eq), id);
       if (eq == std::string::npos || eq == 0 || fault != std::errc() || end != v.data() + eq || id > 254) return (e = "wants ID=FILE with ID 0 to 254"), false;
       std::vector<UINT8> image;
       if (!ReadHostFile(v.substr(eq + 1), image, e)) return false;
       // The size is limited to what 16 bits can count, and an empty file is refused so that an ID
       // given here stands for real contents.
       if (image.empty() || image.size() > 0xFFFF) return (e = "the file must hold 1 to 65535 bytes"), false;
       // Keyed by the device ID, so a second file for the same ID replaces the first. The cast
       // loses nothing, as the ID was limited to 254 above.
       o.board.fruImages[static_cast<UINT8>(id)] = std::move(image);
       o.fruGiven = true;
       return true;
     }},
    {"--ipmi-sim-port", "PORT",
     "the BMC behind the KCS interface is an ipmi_sim already running on this\nmachine, its serial interface (codec VM) on 127.0.0.1:PORT; it outlives the\nrun, so ipmitool can act on it between runs",
     [](RunnerOptions &o, const std::string &v, std::string &e) {
       UINT64 port = 0;
       if (!ReadCount(v, port, e)) return false;
       // The port is held in 64 bits up to this test; cast straight to 16 bits, 70000 would
       // quietly become 4464.
       if (port > 0xFFFF) return (e = "not a port number"), false;
       o.ipmiSimPort = static_cast<UINT16>(port);
       return true;
     }},
    {"--oob-variable", "NAME:GUID=FILE",
     "the BMC writes variable NAME of vendor GUID with the bytes of FILE through\nthe firmware's out-of-band hooks, at the pause before step 106 of the first\nboot; each hook's status is printed, and the data as the hooks left it is\nstored when every hook accepted it; repeatable",
     [](RunnerOptions &o, const std::string &v, std::string &e) {
       const size_t colon = v.find(':');
       // The equals sign is looked for after the colon, so a variable's name may contain one.
       // Without a colon eq is npos too, and the test below needs to check eq alone to cover both.
       const size_t eq = colon == std::string::npos ? std::string::npos : v.find('=', colon);
       host::OobVariableWrite write{};
       // ParseGuid comes last because its slice is valid only once the separators are known to
       // exist. In "Foo:GUID=f" the colon is at 3, so the GUID starts at 4 and is eq - 3 - 1
       // characters long.
       if (colon == 0 || eq == std::string::npos || eq + 1 == v.size() || !host::ParseGuid(std::string_view(v).substr(colon + 1, eq - colon - 1), &write.guid))
         return (e = "wants NAME:GUID=FILE, the GUID as XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"), false;
       write.name.assign(v.begin(), v.begin() + long(colon));
       if (!ReadHostFile(v.substr(eq + 1), write.data, e)) return false;
       o.oobWrites.push_back(std::move(write));
       return true;
     }},
    {"--oob-file", "ID=FILE",
     "the BMC's out-of-band tool uploads FILE as file ID (a VEQ_FILES record, at most\n65535 bytes; 4 PK, 5 KEK, 6 db, 7 dbx, 8 dbt, 9 dbr) at the pause before step 106\nof the first boot, when a form's upload field names ID; then the delivery\nends (HvxOobDataReady); repeatable, one VEQ_FILES write",
     [](RunnerOptions &o, const std::string &v, std::string &e) {
       host::OobFileUpload file{};
       if (!ReadNumberedFile(v, "ID", file.fileId, file.contents, e)) return false;
       // ReadNumberedFile bounds the ID but not the contents, so the record's limit is applied
       // here: 65535 bytes pass and 65536 are refused.
       if (file.contents.size() > 0xFFFF) return (e = "the file is over 65535 bytes, more than a record holds"), false;
       o.oobFiles.push_back(std::move(file));
       return true;
     }},
    {"--oob-key", "TYPE=FILE",
     "the BMC hands the bytes of FILE to HvxSecureKeyOobProtocol as key TYPE (17 PK,\n18 KEK, 19 db, 20 dbx, 21 dbt, 22 dbr) at the pause before step 106; the\nfirmware enrolls it and resets; repeatable, one key per boot",
     [](RunnerOptions &o, const std::string &v, std::string &e) {
       host::OobKeyHandOver key{};
       if (!ReadNumberedFile(v, "TYPE", key.type, key.data, e)) return false;
       o.oobKeys.push_back(std::move(key));
       return true;
     }},
    {"--oob-boot-settings", "FILE",
     "a boot-settings image the BMC hands back (as --bmc-image wrote one): in the\nfirst boot's hand-off block for the BMC's boot settings",
     [](RunnerOptions &o, const std::string &v, std::string &e) {
       if (!ReadHostFile(v, o.oobBootSettings, e)) return false;
       if (o.oobBootSettings.empty()) return (e = "the file is empty"), false;
       return true;
     }},
    {"--bmc-image", "FILE", "write the boot-settings image the board's BMC received (OEM command 0xA0)\nto FILE",
     [](RunnerOptions &o, const std::string &v, std::string &) { return o.bmcImageFile = v, true; }},
    {"--pk", "FILE", "the platform key as an EFI signature list (efitools' .esl)",
     [](RunnerOptions &o, const std::string &v, std::string &e) { return ReadKeyFile(v, o.keys.pk, e); }},
    {"--kek", "FILE", "the key exchange keys, likewise",
     [](RunnerOptions &o, const std::string &v, std::string &e) { return ReadKeyFile(v, o.keys.kek, e); }},
    {"--db", "FILE", "the allowed signatures, likewise",
     [](RunnerOptions &o, const std::string &v, std::string &e) { return ReadKeyFile(v, o.keys.db, e); }},
    {"--dbx", "FILE", "the forbidden signatures, likewise",
     [](RunnerOptions &o, const std::string &v, std::string &e) { return ReadKeyFile(v, o.keys.dbx, e); }},
    {"--dbt", "FILE",
     "the time-stamping authorities, likewise",
     [](RunnerOptions &o, const std::string &v, std::string &e) { return ReadKeyFile(v, o.keys.dbt, e); }},
    {"--audit-mode", nullptr, "on a board without a PK, set AuditMode: images are checked,\nrecorded and run",
     [](RunnerOptions &o, const std::string &, std::string &) { return o.keys.auditMode = true; }},
    {"--power-cut", "N",
     "the flash part loses power halfway through its Nth program or erase\n"
     "operation of the run: the run stops there as at a power loss (exit status\n"
     "4), and the flash and CMOS files keep what they hold",
     [](RunnerOptions &o, const std::string &v, std::string &e) { return ReadCount(v, o.powerCut, e); }},
    {"--flash-ops", nullptr, "at the end, print how many program and erase operations the run made",
     [](RunnerOptions &o, const std::string &, std::string &) { return o.showFlashOps = true; }},
    {"--csm", nullptr,
     "the board has a legacy BIOS (CSM): the option-ROM class policies of Setup\n"
     "apply, and the cards' legacy option ROMs run when Setup lets them",
     [](RunnerOptions &o, const std::string &, std::string &) { return o.csm = true; }},
    {"--usb-nics", nullptr, "two USB network adapters on the xHCI: the BMC's virtual one and another",
     [](RunnerOptions &o, const std::string &, std::string &) { return o.usbNics = true; }},
    {"--redfish", "POLLS",
     "the BMC's Redfish host interface; its REST service answers at poll POLLS\n"
     "(0: never, and the boot waits its 20 seconds)",
     [](RunnerOptions &o, const std::string &v, std::string &e) {
       UINT64 polls = 0;
       // ReadCount is not used because 0 has a meaning here: the interface exists but its service
       // does not come up. Absence of the interface is the default of -1, which the user cannot
       // enter, since a sign is refused.
       const auto [end, fault] = std::from_chars(v.data(), v.data() + v.size(), polls);
       if (fault != std::errc() || end != v.data() + v.size() || polls > 100000) return (e = "wants a number of polls from 0 to 100000, not '" + v + "'"), false;
       o.redfishPolls = static_cast<long>(polls);
       return true;
       }},
    {"--usb-key", "DIR[:ro]",
     "a USB key on the USB controller's port 2 whose file system is the folder DIR\n(written to as the firmware writes; :ro makes it write-protected)",
     [](RunnerOptions &o, const std::string &v, std::string &e) {
       std::string dir = v;
       // The length test leaves a value of just ":ro" to be taken as a folder name, as cutting it
       // would leave no folder. "/tmp/key:ro" becomes "/tmp/key" with write protection on.
       if (dir.size() > 3 && dir.ends_with(":ro")) {
         dir.resize(dir.size() - 3);
         o.usbKeyReadOnly = true;
       }
       return ReadFolder(dir, e) && (o.usbKeyDir = dir, true);
     }},
    {"--setup", nullptr,
     "at each boot screen enter setup as if its key were pressed: every form set is\n"
     "printed (`setup:` lines), the --answer list is applied the first time, and a\n"
     "changed question that asks for a reset resets the board",
     [](RunnerOptions &o, const std::string &, std::string &) { return o.setup.enter = true; }},
    {"--answer", "FORMSET:QUESTION=VALUE",
     "in setup, set QUESTION (its id, 0x100, or its prompt) of the form set FORMSET\n"
     "(its title or GUID) to VALUE (an option's text or a number, or the text of a\n"
     "string question); repeatable, implies --setup",
     [](RunnerOptions &o, const std::string &v, std::string &e) {
       host::hii::BrowserAnswer answer;
       if (!host::hii::ParseBrowserAnswer(v, answer)) return (e = "wants FORMSET:QUESTION=VALUE"), false;
       // Turns setup on from here, so --answer works without --setup and in either order with it.
       o.setup.enter = true;
       o.setup.answers.push_back(answer);
       return true;
     }},
    {"--variable", "FILE",
     "a variable in efivarfs form (file Name-GUID: 4 bytes of attributes, then the\n"
     "data), set at the first boot once the variable services take writes, as setup\n"
     "would have; repeatable",
     [](RunnerOptions &o, const std::string &v, std::string &e) { return ReadVariableOption(o, v, e); }},
    {"--smart-fail", "DISK",
     "the disk's SMART status is bad: a SATA port number (0 is the board's disk) or\n"
     "nvme; repeatable",
     [](RunnerOptions &o, const std::string &v, std::string &e) {
       // One or two digits, or the word nvme. The test for empty text is needed because all_of is
       // true for an empty range and would accept "" as a port.
       const bool port = !v.empty() && v.size() < 3 && std::all_of(v.begin(), v.end(), ::isdigit);
       if (!port && v != "nvme") return (e = "wants a SATA port number or nvme"), false;
       return o.smartFail.push_back(v), true;
     }},
    {"--keys", "KEYS",
     "keys typed on the console, in order, comma-separated (F1, Enter, Esc, ...); a\n"
     "wait for a key when none is left ends the run (exit status 3)",
     [](RunnerOptions &o, const std::string &v, std::string &e) { return ReadKeys(v, o.typed, e); }},
    {"--identify", "DIR",
     "after each boot, each SATA drive's IDENTIFY DEVICE answer as DIR/sataN.txt in\n"
     "the form hdparm --Istdin reads (256 words in hexadecimal)",
     [](RunnerOptions &o, const std::string &v, std::string &) { return o.identifyDir = v, true; }},
    {"--tpm", "CMDPORT:CTRLPORT",
     "the board's TPM: swtpm on 127.0.0.1 (swtpm socket --tpm2 --server\n"
     "type=tcp,port=CMDPORT --ctrl type=tcp,port=CTRLPORT); each boot resets and\n"
     "starts it, and the images loaded are measured into it. PORT alone: control\n"
     "at PORT+1",
     [](RunnerOptions &o, const std::string &v, std::string &e) { return ReadTpmPorts(v, o.board, e); }},
    {"--event-log", "FILE", "when a boot with --tpm ends, write its TCG event log there (tpm2_eventlog reads it)",
     [](RunnerOptions &o, const std::string &v, std::string &) { return o.eventLog = v, true; }},
    {"--capsule", "FILE",
     "a capsule (EFI_CAPSULE_HEADER and its image) that the first boot finds in a\n"
     "capsule HOB, as left by the operating system; repeatable",
     [](RunnerOptions &o, const std::string &v, std::string &e) {
       std::vector<UINT8> bytes;
       if (!ReadHostFile(v, bytes, e)) return false;
       if (bytes.empty()) return (e = "the file is empty"), false;
       o.capsules.push_back(std::move(bytes));
       return true;
     }},
    {"--nic-rom", "FILE", "the EFI driver (a PE file) in the network card's option ROM, for example one\nsigned with sbsign",
     [](RunnerOptions &o, const std::string &v, std::string &e) { return ReadHostFile(v, o.nicRom, e); }},
    {"--ipmi-sim", nullptr,
     "the BMC behind the KCS interface is OpenIPMI's ipmi_sim (started for the run\nand stopped at its end) instead of the board's own BMC",
     [](RunnerOptions &o, const std::string &, std::string &) { return o.ipmiSim = true; }},
    {"--bmc-clear-cmos", nullptr,
     "the board's BMC holds a CMOS-clear request in its boot flags (valid, clear\nCMOS), as `ipmitool chassis bootparam set bootflag clear-cmos` leaves it",
     [](RunnerOptions &o, const std::string &, std::string &) { return o.bmcClearCmos = true; }},
    {"--ipmi-log", nullptr, "print each IPMI request to the BMC and its answer, and the platform\nregisters set before a boot",
     [](RunnerOptions &o, const std::string &, std::string &) { return o.ipmiLog = true; }},
    {"--new-cpu", nullptr,
     "another processor in the socket: the PSP finds its non-volatile data made\n"
     "for the old one and the boot manager asks whether to reset the fTPM",
     [](RunnerOptions &o, const std::string &, std::string &) { return o.board.processor = host::psp::kOtherProcessor, true; }},
    {"--key", "SECONDS:TEXT",
     "type TEXT on the console when the boot's virtual clock reaches SECONDS\n"
     "(for example --key 3:n answers the fTPM prompt); repeatable, each key once",
     [](RunnerOptions &o, const std::string &v, std::string &e) {
       host::BootBoardOptions::TimedKeys keys;
       if (!ReadTimedKeys(v, keys, e)) return false;
       o.timedKeys.push_back(std::move(keys));
       return true;
     }},
    {"--save-loader", "FILE", "write the board's own loader to FILE and stop (the build writes it to\n" FW_BOARD_DIR "/BOOTX64.EFI)",
     [](RunnerOptions &o, const std::string &v, std::string &) { return o.saveLoader = v, true; }},
};

void Usage() {
  std::fprintf(stderr, "usage: boardsim [options]\n");
  for (const Option &option : kOptions) {
    std::string head = std::string("  ") + option.name + (option.value ? std::string(" ") + option.value : "");
    std::string help = option.help;
    // Puts 19 blanks after each line break of the help so that later lines align with the first.
    // The search resumes just behind the break; the inserted blanks hold no line break, so the
    // loop moves on and ends.
    for (size_t at = 0; (at = help.find('\n', at)) != std::string::npos; at += 1) help.insert(at + 1, 19, ' ');
    // The help column starts at 19. "  --flash FILE" is 14 characters and is padded up to it; "
    // --dmi-string HANDLE:OFFSET=TEXT" is 33, so it gets its own line and the help starts on the
    // next, indented by printing an empty string 19 wide.
    if (head.size() >= 19) {
      std::fprintf(stderr, "%s\n%19s%s\n", head.c_str(), "", help.c_str());
    } else {
      std::fprintf(stderr, "%-19s%s\n", head.c_str(), help.c_str());
    }
  }
  std::fprintf(stderr,
               "Secure Boot keys: on a board without a PK they are enrolled in UEFI's order\n"
               "(db, dbx, dbt, KEK, then PK) and the board resets, so that the next boot runs\n"
               "with Secure Boot on. The board's own loader, \\EFI\\BOOT\\BOOTX64.EFI on its\n"
               "SATA disk, is %s/BOOTX64.EFI: for it to boot\n"
               "under Secure Boot, put its hash in db (hash-to-efi-sig-list) or sign it\n"
               "(sbsign) with a key db holds and give the signed file back with --esp.\n"
               "exit status: 0 when the operating system shut the board down (or the runner\n"
               "handed it over itself), 1 on an error or too many boots, 2 on a wrong command\n"
               "line, 3 when the board halted, 4 when --power-cut cut the power\n",
               FW_BOARD_DIR);
}

// Usage is for an unknown option or a missing value: main prints the whole usage and returns
// kExitUsage. Error is for a value that an option refused: its single message has been printed,
// and main returns kExitError without burying it under the usage.
enum class Parse { Ok, Usage, Error };

// Works from left to right and stops at the first problem. The defaults are stored before the loop
// so that --flash and --images can replace them. After a result other than Ok, `out` may be partly
// filled and is not to be used.
Parse ParseArgs(int argc, char **argv, RunnerOptions &out) {
  out.board.flashFile = std::string(FW_BOARD_DIR) + "/flash.img";
  out.board.imageFolder = FW_IMAGE_DIR;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const Option *option = nullptr;
    for (const Option &candidate : kOptions)
      if (a == candidate.name) option = &candidate;
    if (option == nullptr) {
      std::fprintf(stderr, "boardsim: %s: no such option\n", a.c_str());
      return Parse::Usage;
    }
    std::string value;
    if (option->value != nullptr) {
      // The argument that follows is taken as the value whatever it looks like: in "--flash
      // --post" the flash file is named "--post". Stepping i over it below keeps it from being
      // read as an option as well.
      if (i + 1 >= argc) {
        std::fprintf(stderr, "boardsim: %s wants %s\n", a.c_str(), option->value);
        return Parse::Usage;
      }
      value = argv[++i];
    }
    std::string error;
    if (!option->take(out, value, error)) {
      std::fprintf(stderr, "boardsim: %s %s: %s\n", a.c_str(), value.c_str(), error.c_str());
      return Parse::Error;
    }
  }
  return Parse::Ok;
}

// The switch has no default, so a compiler can point out a cause added to the enum but not here.
// Until it is named, such a cause prints as plain "reset".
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

// Reads logs that belong to the platform, so it has to run before the boot's session is destroyed.
// Times are kept in nanoseconds: POST codes are printed in microseconds and beeps in milliseconds,
// both rounded down.
void PrintBootRecord(host::HostPlatform &platform, host::BootBoard &bootBoard, const RunnerOptions &options) {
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
      std::fprintf(stderr, "boardsim: started %s: %s\n", name.c_str(), host::StatusText(status).c_str());
    if (!platform.DebugLog().empty()) std::fprintf(stderr, "%s", platform.DebugLog().c_str());
    // The boot side may have no USB stack, and the pointer is tested before its description is
    // asked for.
    if (bootBoard.UsbStack() != nullptr)
      for (const std::string &line : bootBoard.UsbStack()->Describe()) std::fprintf(stderr, "boardsim: %s\n", line.c_str());
  }
}

// Each write the BMC sent, with the status of every hook instance in the order they were called.
void PrintOobWrites(const std::vector<host::OobWriteResult> &results) {
  // main calls this after the first boot and only if writes were given, so an empty result list
  // means that the pause at which they are sent was not reached, not that there was nothing to
  // send.
  if (results.empty()) std::fprintf(stderr, "boardsim: the BMC's writes were not sent: the boot manager did not reach step 106\n");
  for (const host::OobWriteResult &result : results) {
    std::string statuses;
    // The separator goes before each status but the first, giving "A, B". If no hook ran the text
    // stays empty, which the line below prints as "no hook installed".
    for (EFI_STATUS status : result.statuses) statuses += (statuses.empty() ? "" : ", ") + host::StatusText(status);
    std::fprintf(stderr, "boardsim: BMC write %s: %s\n", host::EfivarfsFileName(result.write.name, result.write.guid).c_str(),
                 statuses.empty() ? "no hook installed" : statuses.c_str());
  }
}

// The image the BMC took in this boot, to the file; false when it took none. The BMC outlives the
// boots, so the image is marked as taken once written.
bool SaveBmcImage(host::BmcModel &bmc, const std::string &file) {
  // bootSettingsComplete marks an image not yet collected. It is cleared before the file is
  // opened, so one image is handled once whether or not the write works; later boots get false
  // here until the BMC completes another image, which then replaces the file.
  if (!bmc.bootSettingsComplete) return false;
  bmc.bootSettingsComplete = false;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bmc.bootSettingsImage.data()), static_cast<std::streamsize>(bmc.bootSettingsImage.size()));
  if (!out) {
    std::fprintf(stderr, "boardsim: cannot write %s\n", file.c_str());
    return false;
  }
  std::fprintf(stderr, "boardsim: the BMC received a boot-settings image of %zu bytes; written to %s\n", bmc.bootSettingsImage.size(), file.c_str());
  return true;
}

// Bytes from `from` on, as " 0A 1B ..."; " -" when there are none.
std::string HexBytes(const std::vector<UINT8> &bytes, UINTN from) {
  std::string out;
  // Room for one blank, two hexadecimal digits and the terminator.
  char byte[4];
  // Starting past the end is allowed and yields " -": a two-byte request has no data from index 2,
  // so an exchange prints "Cmd 0x01: -".
  for (UINTN i = from; i < bytes.size(); ++i) {
    std::snprintf(byte, sizeof(byte), " %02X", bytes[i]);
    out += byte;
  }
  return out.empty() ? " -" : out;
}

// One request on the KCS interface and what the BMC answered, as --ipmi-log prints it.
void PrintIpmiExchange(const host::KcsExchange &exchange) {
  const std::vector<UINT8> &rq = exchange.request;
  // NetFn and command take one byte each; a shorter request has no command to show, so only its
  // length is printed.
  if (rq.size() < 2) {
    std::fprintf(stderr, "boardsim: ipmi: a request of %zu bytes\n", rq.size());
    return;
  }
  char head[64];
  // IPMI packs the network function into the upper six bits of the first byte and the LUN into the
  // lower two. The shift drops the LUN: 0x18 is printed as NetFn 0x06.
  std::snprintf(head, sizeof(head), "NetFn 0x%02X Cmd 0x%02X", rq[0] >> 2, rq[1]);
  std::string answer;
  if (!exchange.reply) {
    answer = "no answer";
  } else if (exchange.reply->size() < 3) {
    // A reply repeats the NetFn and command bytes before its completion code, so three bytes are
    // the least that can be decoded. A shorter one is shown by length, which keeps the index 2
    // below in range.
    answer = "a reply of " + std::to_string(exchange.reply->size()) + " bytes";
  } else {
    char code[16];
    std::snprintf(code, sizeof(code), "CC 0x%02X", (*exchange.reply)[2]);
    answer = std::string(code) + ":" + HexBytes(*exchange.reply, 3);
  }
  std::fprintf(stderr, "boardsim: ipmi: %s:%s -> %s\n", head, HexBytes(rq, 2).c_str(), answer.c_str());
}

// What the firmware learnt of the BMC at its start, through QelIpmiInfo.
void PrintBmcIdentity(host::HostPlatform &platform) {
  void *found = nullptr;
  // An image set without this protocol is no error, so the identity line is simply left out. The
  // lookup goes through boot services, which is why the call is made from the after-dispatch hook
  // and not once the boot is over.
  if (platform.BootServices()->LocateProtocol(&kQelIpmiInfoGuid, nullptr, &found) != EFI_SUCCESS || found == nullptr) return;
  auto *info = static_cast<QelIpmiInfo *>(found);
  BmcInfo bmc{};
  if (info->GetBmcInfo(&bmc) != EFI_SUCCESS) return;
  static const char *const kStates[] = {"ok", "soft fail", "hard fail", "update in progress"};
  // The IPMI version byte has the major number in its low half and the minor in its high half, so
  // 0x51 prints as 1.5. The firmware's minor number is printed in hexadecimal because IPMI encodes
  // it as BCD. The state is compared with 4 before it indexes kStates.
  std::fprintf(stderr, "boardsim: BMC: device ID 0x%02X, revision %u, firmware %u.%02X, IPMI %u.%u, interface %u, %s\n", bmc.DeviceId,
               bmc.DeviceRevision, bmc.FirmwareMajor, bmc.FirmwareMinor, bmc.IpmiVersion & 0x0F, bmc.IpmiVersion >> 4, bmc.InterfaceType,
               bmc.BmcState < 4 ? kStates[bmc.BmcState] : "unknown state");
}

// The printer given to RunOsSide by both ways into the operating system. It adds no "boardsim:"
// prefix, so a line appears exactly as the operating system's side worded it.
void PrintOsLine(const std::string &line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char **argv) {
  RunnerOptions options;
  // Help is recognised only as the sole argument and is a success. Beside other arguments it has
  // no row in kOptions, so it ends as an unknown option with status 2.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    Usage();
    return kExitShutdown;
  }
  switch (ParseArgs(argc, argv, options)) {
    case Parse::Ok: break;
    case Parse::Usage: Usage(); return kExitUsage;
    case Parse::Error: return kExitError;
  }
  if (options.bmcClearCmos && (options.ipmiSim || options.ipmiSimPort != 0)) {
    std::fprintf(stderr, "boardsim: --bmc-clear-cmos sets the boot flags of the board's own BMC, not ipmi_sim's\n");
    return kExitUsage;
  }
  if (options.fruGiven && options.ipmiSimPort != 0) {
    std::fprintf(stderr, "boardsim: --fru is served by the board's BMC or by --ipmi-sim, not by an ipmi_sim already running\n");
    return kExitUsage;
  }
  if (options.ipmiSim && options.ipmiSimPort != 0) {
    std::fprintf(stderr, "boardsim: --ipmi-sim starts an ipmi_sim of its own; --ipmi-sim-port attaches to a running one: one of them\n");
    return kExitUsage;
  }
  // Handled before any folder, BMC or board is made, so the build can fetch the loader without a
  // flash image coming into being.
  if (!options.saveLoader.empty()) {
    const std::vector<UINT8> loader = host::pe::BuildHostProgramPe(host::kHostOsProgram);
    std::ofstream out(options.saveLoader, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(loader.data()), static_cast<std::streamsize>(loader.size()));
    if (!out) {
      std::fprintf(stderr, "boardsim: cannot write %s\n", options.saveLoader.c_str());
      return kExitError;
    }
    return kExitShutdown;
  }
  if (!options.board.flashFile.empty()) {
    // The error_code keeps create_directories from throwing, as this still stands outside the try
    // block. The result is not looked at here.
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
    bootOptions.nicRomImage = options.nicRom;
    bootOptions.legacyBios = options.csm;
    bootOptions.usbNetworkAdapters = options.usbNics;
    // Left unset for the default of -1, so the board has no such interface. A value of 0 does
    // pass, and gives an interface whose service does not appear.
    if (options.redfishPolls >= 0) bootOptions.redfish = host::RedfishHostInterfaceConfig{.restAfterPolls = static_cast<UINTN>(options.redfishPolls)};
    bootOptions.keys = options.timedKeys;
    bootOptions.extraDiskSsc = options.diskSsc;
    bootOptions.pxeImage = options.pxeImage;
    bootOptions.nvmeSsc = options.nvmeSsc;
    // The board maker's OOB library and its gate, and what the BMC sends in the first boot.
    bootOptions.oobLibrary = true;
    bootOptions.oobWrites = options.oobWrites;
    bootOptions.oobBootSettings = options.oobBootSettings;
    bootOptions.oobFiles = options.oobFiles;
    bootOptions.oobKeys = options.oobKeys;
    bootOptions.usbKeyFolder = options.usbKeyDir;
    bootOptions.usbKeyReadOnly = options.usbKeyReadOnly;
    if (!options.board.flashFile.empty()) {
      // The state files take the flash file's full name plus a suffix, for example
      // flash.img.nvme-tper, so two boards with different flash files do not share drive state.
      // With an empty flash name they stay unset.
      bootOptions.nvmeTperFile = options.board.flashFile + ".nvme-tper";
      bootOptions.sataTperFile = options.board.flashFile + ".sata-tper";
    }
    // The SATA drives keep their passwords and security state beside the flash file.
    if (!options.board.flashFile.empty()) bootOptions.driveStateFile = options.board.flashFile + ".sata";
    bootOptions.smartFailing = options.smartFail;
    options.setup.print = [](const std::string &line) { std::fprintf(stderr, "boardsim: setup: %s\n", line.c_str()); };
    // A pointer and not a copy, so options.setup has to stay in place while the boot side exists.
    // `options` is declared before the try block and therefore outlives it.
    if (options.setup.enter) bootOptions.setup = &options.setup;
    // Null for now because of a circle: whileRunning has to be in bootOptions before BootBoard is
    // built from them, yet it reports on that very BootBoard. The lambda captures this pointer by
    // reference and sees the address filled in afterwards.
    host::BootBoard *drives = nullptr;
    bool drivesReported = false;
    // Prints the drives' state once per boot. It is called when the operating system runs and
    // again after the boot; the flag, cleared at the top of the loop, makes the second call do
    // nothing if the first one happened.
    auto reportDrives = [&drives, &drivesReported] {
      if (drives == nullptr || drivesReported) return;
      drivesReported = true;
      for (const std::string &line : drives->DriveReport()) std::fprintf(stderr, "boardsim: %s\n", line.c_str());
    };
    // The operating system's side, once it runs: the drives' security state as the operating
    // system finds it, the consoles it was handed, the efivarfs export and the command's changes.
    bootOptions.whileRunning = [&options, &reportDrives](EFI_RUNTIME_SERVICES *rt) {
      boardsim::ReportConsoles(rt);
      reportDrives();
      boardsim::ReportConsoles(rt);
      if (!host::RunOsSide(rt, options.os, PrintOsLine)) std::fprintf(stderr, "boardsim: the operating system's side failed\n");
    };
    host::BootBoard bootBoard(bootOptions);
    drives = &bootBoard;
    host::SecureBootSetup secureBootSetup(options.keys);
    // One BMC for the whole run, as a BMC outlives the host's resets: the board's own, an ipmi_sim
    // the runner starts, or one already running on this machine; each boot's KCS interface talks to it.
    host::IpmiSimBmc ownIpmiSim;
    // Null means that the board's own BMC answers. It is declared after ownIpmiSim and so
    // destroyed first: the link closes while the simulator's owner still exists.
    std::unique_ptr<host::IpmiSimLink> ipmiSim;
    if (options.ipmiSim) {
      std::string whyNot;
      host::IpmiSimOptions simOptions;
      simOptions.fruImages = options.board.fruImages;
      ownIpmiSim = host::StartIpmiSimBmc(host::IpmiSimIdentity{}, whyNot, simOptions);
      if (!ownIpmiSim.link) {
        std::fprintf(stderr, "boardsim: --ipmi-sim: %s\n", whyNot.c_str());
        return kExitError;
      }
      // Moves the link alone. The peer stays in ownIpmiSim, which is why the ports are still read
      // from there below and why that object has to live as long as the run.
      ipmiSim = std::move(ownIpmiSim.link);
      std::fprintf(stderr, "boardsim: the BMC is ipmi_sim (serial interface on 127.0.0.1:%u, LAN on UDP port %u)\n", ownIpmiSim.peer->SerialPort(),
                   ownIpmiSim.peer->LanPort());
    } else if (options.ipmiSimPort != 0) {
      std::string whyNot;
      ipmiSim = host::IpmiSimLink::Connect(options.ipmiSimPort, whyNot);
      if (!ipmiSim) {
        std::fprintf(stderr, "boardsim: --ipmi-sim-port %u: %s\n", options.ipmiSimPort, whyNot.c_str());
        return kExitError;
      }
    }
    // Ties the objects of the whole run to the platform it is handed. It must be set before
    // `board` is built from options.board. The captures are references, and `board`, declared
    // later, is destroyed before the objects they name.
    options.board.customize = [&bootBoard, &secureBootSetup, &ipmiSim, &options](host::HostPlatform &platform) {
      bootBoard.Attach(platform);
      secureBootSetup.Attach(platform);
      options.variables.Attach(platform);
      // The boot screen, as the post manager shows it.
      if (bootBoard.PostManager() != nullptr)
        bootBoard.PostManager()->OnDisplay([](const std::u16string &text) {
          // The line is local to the call, so a screen text is taken as complete: what follows the
          // last line break is printed at the end instead of waiting for more. Carriage returns
          // and empty lines are dropped, and characters from 0x80 on become question marks.
          std::string line;
          for (char16_t c : text) {
            if (c == u'\n') {
              if (!line.empty()) std::fprintf(stderr, "boardsim: screen: %s\n", line.c_str());
              line.clear();
            } else if (c != u'\r') {
              line.push_back(c < 0x80 ? static_cast<char>(c) : '?');
            }
          }
          if (!line.empty()) std::fprintf(stderr, "boardsim: screen: %s\n", line.c_str());
        });
      if (ipmiSim) platform.Bmc().kcs.SetResponder(*ipmiSim);
    };
    if (options.board.tpmCommandPort != 0) {
      // Said once, before the first boot: a TPM the runner cannot reach is a wrong command line.
      host::SwtpmClient probe(options.board.tpmHost, options.board.tpmCommandPort, options.board.tpmControlPort);
      std::string error;
      if (!probe.PowerOn(&error)) {
        std::fprintf(stderr, "boardsim: --tpm: %s\n", error.c_str());
        return kExitError;
      }
    }
    options.board.capsules = options.capsules;
    options.board.onCmosClear = [] { std::fprintf(stderr, "boardsim: the reset cleared the CMOS, as IpmiCmosClear = 1 asked\n"); };
    host::Board board(options.board);
    // In IPMI, boot option parameter 5 holds the boot flags: the top bit of the first byte marks
    // them as valid and the top bit of the second asks for the CMOS clear. This is set once,
    // before the first boot, so the request is not renewed by the runner at later ones.
    if (options.bmcClearCmos) board.Bmc().bootParameters[5] = {0x80, 0x80, 0x00, 0x00, 0x00};
    // Armed once, outside the boot loop, because N counts operations over the whole run.
    // --flash-ops on an uncut run tells how far N can go.
    if (options.powerCut != 0) board.Flash().CutPowerInCall(options.powerCut);
    // What a script sweeping --power-cut over a run needs to know: how many operations there are.
    bool bmcImageReceived = false;
    // Closes a run that got as far as booting, from both the stop in the loop and the boot limit.
    // It captures by reference so that the operation counts and the image flag are read at the
    // end, and passes the status through so that it can stand in a return.
    auto finish = [&board, &options, &bmcImageReceived](int status) {
      if (!options.bmcImageFile.empty() && !bmcImageReceived) std::fprintf(stderr, "boardsim: the BMC received no boot-settings image\n");
      if (options.showFlashOps)
        std::fprintf(stderr, "boardsim: flash operations: %llu program, %llu erase\n", static_cast<unsigned long long>(board.Flash().WriteCalls()),
                     static_cast<unsigned long long>(board.Flash().EraseCalls()));
      return status;
    };
    for (int boot = 1; boot <= options.maxBoots; ++boot) {
      std::fprintf(stderr, "boardsim: boot %d\n", boot);
      // Opens the drive report again, since `bootBoard` and this flag carry over from the boot
      // before.
      drivesReported = false;
      bool stop = false;
      int status = kExitShutdown;
      {
        // The inner braces bound the session's life: reports that read the platform have to stay
        // inside them, and it is destroyed before the next boot starts or main returns. `stop` and
        // `status` are declared outside because they are needed afterwards.
        host::BoardSession session(board);
        host::HostPlatform &platform = session.Platform();
        if (options.ipmiLog) platform.Bmc().kcs.SetObserver(PrintIpmiExchange);
        // Passes the serial bytes on unchanged. Flushing at each line end lets a reader on a pipe
        // follow the boot, where standard output would otherwise be buffered in blocks.
        platform.Devices().uart.OnTransmit([](UINT8 byte) {
          std::fputc(byte, stdout);
          if (byte == '\n') std::fflush(stdout);
        });
        // The keys left from earlier boots, and the end of a wait for one when none is left: ten
        // minutes of polling an empty keyboard.
        for (const EFI_INPUT_KEY &key : options.typed) platform.Console().PushKey(key);
        // Remembered so that the keys used can be worked out after the boot from what is still
        // pending.
        const size_t keysGiven = options.typed.size();
        UINT64 emptySince = 0;
        // What the firmware writes on the console goes to standard error, a line at a time.
        std::string consoleLine;
        // Unlike the screen's text above, a line may arrive in pieces: consoleLine is kept between
        // calls, and a part without a line break waits there until the rest comes.
        platform.Console().OnOutput([&consoleLine](const std::string &text) {
          for (char c : text) {
            if (c == '\n') {
              if (!consoleLine.empty()) std::fprintf(stderr, "boardsim: console: %s\n", consoleLine.c_str());
              consoleLine.clear();
            } else if (c != '\r') {
              consoleLine.push_back(c);
            }
          }
        });
        platform.Console().OnEmptyRead([&platform, &emptySince, &bootBoard](size_t streak) {
          const UINT64 now = platform.Clock().NowNs();
          // A streak of 1 is the first empty read after a key or at the start, so the clock of the
          // wait restarts there. A wait that begins at 5 seconds is given up once the virtual
          // clock has passed 605. A --key still pending holds this off however long it takes.
          if (streak == 1) emptySince = now;
          // A --key still to come is a key left to type.
          if (now - emptySince > 600ull * 1000000000ull && !bootBoard.TimedKeysLeft())
            host::RaiseReset(host::ResetCause::DeadLoop, EfiResetShutdown, EFI_NOT_READY, "a key is waited for and none is left to type");
        });
        // The table is read while boot services last (its memory is gone after the hand-off).
        std::vector<std::string> executionInfo;
        // Images from outside the firmware are held back until the end of DXE.
        bool endOfDxe = false;
        // The event joins the end-of-DXE group, so its handler runs when that group is signalled.
        // The handler cannot capture, so the address of endOfDxe travels as its context, and the
        // image observer reads the flag from then on.
        EFI_EVENT endOfDxeEvent = nullptr;
        platform.BootServices()->CreateEventEx(
            EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, void *flag) { *static_cast<bool *>(flag) = true; }, &endOfDxe, &kEfiEndOfDxeEventGroupGuid,
            &endOfDxeEvent);
        // At ready to boot, which of the capsules given became configuration tables.
        struct CapsuleWatch {
          host::HostPlatform *platform;
          const std::vector<std::vector<UINT8>> *capsules;
          bool told = false;
        } capsuleWatch{&platform, &board.Options().capsules};
        EFI_EVENT readyToBootEvent = nullptr;
        if (!board.Options().capsules.empty())
          platform.BootServices()->CreateEventEx(
              EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
              [](EFI_EVENT, void *context) {
                auto *watch = static_cast<CapsuleWatch *>(context);
                // Ready to boot can be signalled again when another boot option is tried; the flag
                // keeps the report to one per boot.
                if (watch->told) return;
                watch->told = true;
                boardsim::ReportCapsuleTables(watch->platform->SystemTable(), *watch->capsules);
              },
              &capsuleWatch, &kEfiEventReadyToBootGuid, &readyToBootEvent);
        platform.Images().SetObserver([&platform, &executionInfo, &endOfDxe](const host::Images::ImageEvent &event) {
          std::fprintf(stderr, "boardsim: %s\n", boardsim::DescribeImageEvent(event, boardsim::ModeOf(platform.RuntimeServices()), !endOfDxe).c_str());
          // The table is read again at each verdict, and the last reading is kept as plain
          // strings. They remain valid after the hand-off has ended boot services and are printed
          // when the boot is over.
          if (event.kind == host::Images::ImageEvent::Kind::Allowed || event.kind == host::Images::ImageEvent::Kind::Refused)
            executionInfo = boardsim::ExecutionInfoLines(platform.SystemTable());
        });
        // A request the PCI host bridge could not place, named while boot services last.
        bool outOfResourcesNamed = false;
        platform.AfterDispatch([&platform, &outOfResourcesNamed] {
          // One flag guards both reports below, so the BMC's identity is also printed once per
          // boot even if the hook runs after several dispatches.
          if (outOfResourcesNamed) return;
          boardsim::ReportOutOfResources(platform.RuntimeServices());
          PrintBmcIdentity(platform);
          outOfResourcesNamed = true;
        });
        try {
          // Dispatch comes before the lookup, because the boot manager's protocol exists only
          // after the driver that installs it has run.
          platform.Dispatch();
          void *bds = nullptr;
          if (platform.BootServices()->LocateProtocol(&kEfiBdsArchProtocolGuid, nullptr, &bds) != EFI_SUCCESS) {
            // No boot manager among the images: the runner hands the board to the OS itself.
            std::fprintf(stderr, "boardsim: no boot manager; handing the board to the operating system\n");
            EFI_RUNTIME_SERVICES *rt = host::EnterOperatingSystem(platform, platform.Core().CoreImageHandle());
            const bool ok = rt != nullptr && host::RunOsSide(rt, options.os, PrintOsLine);
            if (!ok) std::fprintf(stderr, "boardsim: the operating-system hand-off failed\n");
            stop = true;
          } else {
            // The way out of a normal boot is the exception caught below. If this returns instead,
            // `stop` is still false and the loop boots the board again.
            platform.RunDxe();
          }
        } catch (const host::ResetException &reset) {
          // Pushes out a serial line that has no line break yet, so that it appears before the
          // reason for the reset.
          std::fflush(stdout);
          std::fprintf(stderr, "boardsim: %s: %s\n", CauseName(reset.cause), reset.reason.c_str());
          // A board whose power was cut from outside stays off, as a machine would.
          const bool cut = reset.cause == host::ResetCause::PowerCut && options.powerCut != 0;
          // Shutdown, a halt and a requested power cut end the run; ResetSystem, the reset port
          // and the watchdog lead to another boot. A PowerCut cause without --power-cut also boots
          // again.
          stop = reset.cause == host::ResetCause::Shutdown || reset.cause == host::ResetCause::DeadLoop || cut;
          status = reset.cause == host::ResetCause::DeadLoop ? kExitHalted : cut ? kExitPowerCut : kExitShutdown;
          // A warm reset leaves the drives powered: they see a COMRESET, not a power-on.
          bootBoard.NoteReset(reset.type);
        }
        // A boot that never reached the operating system still says where the drives stand.
        reportDrives();
        const size_t keysLeft = platform.Console().PendingKeys();
        // Drops the keys this boot used: with 5 given and 2 pending, the first 3 go and the next
        // boot gets the other 2. The min covers more keys pending than were given, where the
        // unsigned subtraction would wrap; then none are dropped.
        options.typed.erase(options.typed.begin(), options.typed.begin() + static_cast<long>(keysGiven - std::min(keysGiven, keysLeft)));
        if (!options.identifyDir.empty()) {
          std::error_code made;
          std::filesystem::create_directories(options.identifyDir, made);
          for (size_t d = 0; d < bootBoard.DriveCount(); ++d) {
            const std::vector<UINT8> identify = bootBoard.Drive(d).Identify();
            std::ofstream out(options.identifyDir + "/sata" + std::to_string(d) + ".txt", std::ios::trunc);
            for (size_t w = 0; w < identify.size() / 2; ++w) {
              char word[8];
              // IDENTIFY data consists of little-endian words, so the second byte of a pair is the
              // high half: bytes 40 00 print as 0040. The shift binds tighter than the OR. Every
              // eighth word ends its line, so 256 words make 32 lines.
              std::snprintf(word, sizeof(word), "%04x%c", identify[2 * w] | identify[2 * w + 1] << 8, w % 8 == 7 ? '\n' : ' ');
              out << word;
            }
          }
        }
        if (boot == 1)
          for (const std::string &line : options.variables.Log()) std::fprintf(stderr, "boardsim: variable: %s\n", line.c_str());
        std::fflush(stdout);
        // The capsules go to the first boot only, as the operating system left them for it.
        board.ClearCapsules();
        // The log belongs to the session, so it is fetched before the closing brace. Each boot
        // overwrites the file, which leaves the log of the last boot that had a TCG service.
        if (host::TcgService *tcg = session.Tcg(); tcg != nullptr && !options.eventLog.empty()) {
          const std::vector<UINT8> log = tcg->EventLog();
          std::ofstream out(options.eventLog, std::ios::binary | std::ios::trunc);
          out.write(reinterpret_cast<const char *>(log.data()), static_cast<std::streamsize>(log.size()));
          std::fprintf(stderr, "boardsim: TCG event log (%zu events) written to %s\n", tcg->Events().size(), options.eventLog.c_str());
        }
        for (const std::string &line : secureBootSetup.Log()) std::fprintf(stderr, "boardsim: secure boot: %s\n", line.c_str());
        for (const std::string &line : session.Psp().Log()) std::fprintf(stderr, "boardsim: %s\n", line.c_str());
        for (const std::string &line : executionInfo) std::fprintf(stderr, "boardsim: %s\n", line.c_str());
        PrintBootRecord(platform, bootBoard, options);
        for (const std::string &line : bootBoard.OptionRomReport(platform)) std::fprintf(stderr, "boardsim: %s\n", line.c_str());
        if (host::RedfishHostInterface *redfish = bootBoard.Redfish(); redfish != nullptr)
          std::fprintf(stderr, "boardsim: Redfish host interface: configured %zu time(s), %zu poll(s), REST service %s\n", redfish->ConfigureCalls(),
                       redfish->PollCalls(), redfish->RestInstalled() ? "up" : "not up");
        if (options.ipmiLog)
          for (const host::IoAccess &write : session.BootRegisterWrites())
            std::fprintf(stderr, "boardsim: platform register 0x%llX <- 0x%llX (%u bytes)\n", static_cast<unsigned long long>(write.address),
                         static_cast<unsigned long long>(write.value), write.width);
        if (boot == 1 && !options.oobWrites.empty()) PrintOobWrites(bootBoard.OobResults());
        for (const std::string &line : bootBoard.OobUploadLog()) std::fprintf(stderr, "boardsim: %s\n", line.c_str());
        // With a simulator attached, the board's own BMC model is not the one answering, so it is
        // not asked. SaveBmcImage stands left of the || so that it runs at every boot; the other
        // way round, a later image would be skipped once one had been received.
        if (!options.bmcImageFile.empty() && !ipmiSim) bmcImageReceived = SaveBmcImage(board.Bmc(), options.bmcImageFile) || bmcImageReceived;
        // Saved after each boot, not just the last, so the files keep up with a run that ends
        // early. A failed save is reported and the run goes on.
        if (!bootBoard.SaveTperState()) std::fprintf(stderr, "boardsim: a TPer's state could not be written\n");
        if (!bootBoard.SaveDriveState()) std::fprintf(stderr, "boardsim: the SATA drives' state could not be written\n");
        if (stop)
          for (const std::string &line : bootBoard.TperReport()) std::fprintf(stderr, "boardsim: %s\n", line.c_str());
        // Written only for a run that stopped with status 0, and inside the session's braces
        // because the tables are read out of the board's memory.
        if (stop && status == kExitShutdown && !options.acpiDir.empty()) {
          std::error_code error;
          std::filesystem::create_directories(options.acpiDir, error);
          auto files = session.DumpAcpiTables(options.acpiDir);
          std::fprintf(stderr, "boardsim: %zu ACPI tables written to %s\n", files.size(), options.acpiDir.c_str());
        }
        if (stop && status == kExitShutdown && !options.pciFile.empty()) {
          std::ofstream out(options.pciFile, std::ios::trunc);
          out << platform.Devices().pci.LspciDump();
          std::fprintf(stderr, "boardsim: PCI configuration space written to %s\n", options.pciFile.c_str());
        }
      }
      // A board that halts or loses power has stopped too, but not the way a booted system does.
      if (stop) return finish(status);
    }
    // Reached only when the allowed number of boots passed without one that stopped the run, as
    // with a board that keeps resetting itself. finish still prints the closing reports.
    std::fprintf(stderr, "boardsim: stopped after %d boots\n", options.maxBoots);
    return finish(kExitError);
  } catch (const std::exception &error) {
    // Failures thrown by the setup or by a boot arrive here after the objects of the try block
    // have been destroyed, so the closing reports of finish are not printed.
    std::fprintf(stderr, "boardsim: %s\n", error.what());
    return kExitError;
  }
}
