/*
 * Turns variable files on disk into SetVariable calls and relays screen text to standard error.
 * ReadVariableFile takes the name and GUID from the file name and the attributes and data from the
 * content; SetVariableFiles then hands such entries to the runtime services. The screen half is
 * separate: EchoScreen gathers characters in one static line that outlives the call, and
 * FlushScreen prints whatever has had no line end yet.
 */
#include "tools/boardsim/variable_files.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "host/board/status_text.h"

namespace boardsim {

namespace {

bool ParseGuid(const std::string &text, EFI_GUID &guid) {
  unsigned a = 0, b = 0, c = 0, d[8] = {};
  if (text.size() != 36 || std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &a, &b, &c, &d[0], &d[1], &d[2], &d[3], &d[4], &d[5], &d[6],
                                       &d[7]) != 11)
    return false;
  // sscanf alone would accept spaces, signs and 0x prefixes inside a field, so each position is
  // checked too.
  for (size_t i = 0; i < text.size(); ++i)
    if (!(i == 8 || i == 13 || i == 18 || i == 23 ? text[i] == '-' : std::isxdigit(static_cast<unsigned char>(text[i])))) return false;
  guid.Data1 = a;
  guid.Data2 = static_cast<UINT16>(b);
  guid.Data3 = static_cast<UINT16>(c);
  for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<UINT8>(d[i]);
  return true;
}

std::string Narrow(const std::u16string &text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

}  // namespace

// On failure out may already hold the new guid and part of the name; path is set only on success.
bool ReadVariableFile(const std::string &path, VariableFile &out, std::string &error) {
  const std::string file = std::filesystem::path(path).filename().string();
  // 38 is a one-character name, the dash and 36 GUID characters. "Boot0001-" plus a GUID is 45
  // long, with its dash at 45 - 37 = 8.
  if (file.size() < 38 || file[file.size() - 37] != '-') return (error = "the file name is not Name-GUID"), false;
  const std::string name = file.substr(0, file.size() - 37);
  if (!ParseGuid(file.substr(file.size() - 36), out.guid)) return (error = "the file name does not end in a GUID"), false;
  out.name.clear();
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return (error = "the variable name is not printable ASCII"), false;
    out.name.push_back(static_cast<char16_t>(c));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return (error = "cannot be read"), false;
  std::vector<UINT8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 4) return (error = "shorter than its 4 bytes of attributes"), false;
  // Little-endian: 07 00 00 00 gives 7.
  out.attributes = UINT32(bytes[0]) | (UINT32(bytes[1]) << 8) | (UINT32(bytes[2]) << 16) | (UINT32(bytes[3]) << 24);
  out.data.assign(bytes.begin() + 4, bytes.end());
  out.path = path;
  return true;
}

void SetVariableFiles(EFI_RUNTIME_SERVICES *runtime, const std::vector<VariableFile> &files) {
  for (const VariableFile &v : files) {
    const EFI_STATUS status = runtime->SetVariable(v.name.c_str(), &v.guid, v.attributes, v.data.size(), v.data.data());
    // A refusal does not stop the loop, and a warning status counts as set.
    if (EFI_ERROR(status))
      std::fprintf(stderr, "boardsim: variable %s refused: %s\n", Narrow(v.name).c_str(), host::StatusText(status).c_str());
    else
      std::fprintf(stderr, "boardsim: variable %s set\n", Narrow(v.name).c_str());
  }
}

namespace {
std::string &ScreenLine() {
  static std::string line;
  return line;
}
}  // namespace

void FlushScreen() {
  std::string &line = ScreenLine();
  if (!line.empty()) std::fprintf(stderr, "boardsim: screen: %s\n", line.c_str());
  line.clear();
}

void EchoScreen(const std::string &text) {
  std::string &line = ScreenLine();
  for (char c : text) {
    // In "\r\n" the first character prints the line and the second finds it empty, so it prints
    // nothing; blank lines are dropped likewise.
    if (c == '\n' || c == '\r') {
      if (!line.empty()) std::fprintf(stderr, "boardsim: screen: %s\n", line.c_str());
      line.clear();
    } else {
      line.push_back(c);
    }
  }
}

}  // namespace boardsim
