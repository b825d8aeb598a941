// libefivar and libefiboot as independent readers and writers of what the firmware stores: the
// device-path text form (efidp_format_device_path) and load-option bodies (efi_loadopt_create),
// reached through the installed shared objects (Debian's libefivar1 and libefiboot1), so neither
// the tests nor the runner need their development headers. Each returns false when the library
// is not there, for the caller to say so.
#pragma once

#include <dlfcn.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace host::testing {

// The text of one device path (up to its END_ENTIRE node); for a multi-instance path, the
// instances each on its own, joined by ','.
inline bool FormatDevicePath(const std::vector<uint8_t> &path, std::string *text) {
  using Format = ssize_t (*)(char *buffer, size_t size, const void *path, ssize_t limit);
  static void *library = dlopen("libefivar.so.1", RTLD_NOW | RTLD_LOCAL);
  static auto *format = library != nullptr ? reinterpret_cast<Format>(dlsym(library, "efidp_format_device_path")) : nullptr;
  if (format == nullptr) return false;
  text->clear();
  std::vector<uint8_t> instance;
  for (size_t at = 0; at + 4 <= path.size();) {
    const size_t length = path[at + 2] | path[at + 3] << 8;
    if (length < 4 || length > path.size() - at) return false;
    if (path[at] != 0x7F) {
      instance.insert(instance.end(), path.begin() + long(at), path.begin() + long(at + length));
    } else {
      instance.insert(instance.end(), {0x7F, 0xFF, 4, 0});
      char buffer[4096];
      const ssize_t n = format(buffer, sizeof(buffer), instance.data(), static_cast<ssize_t>(instance.size()));
      if (n < 0) return false;
      if (!text->empty()) text->push_back(',');
      text->append(buffer);
      instance.clear();
      if (path[at + 1] == 0xFF) return true;
    }
    at += length;
  }
  return false;
}

// A load-option body as libefiboot writes it: attributes, the path, the description, optional data.
inline bool CreateLoadOption(uint32_t attributes, const std::vector<uint8_t> &path, const std::string &description,
                             const std::vector<uint8_t> &optional, std::vector<uint8_t> *body) {
  using Create = ssize_t (*)(uint8_t *buffer, ssize_t size, uint32_t attributes, void *path, ssize_t pathSize, unsigned char *description,
                             uint8_t *optional, size_t optionalSize);
  static void *library = dlopen("libefiboot.so.1", RTLD_NOW | RTLD_LOCAL);
  static auto *create = library != nullptr ? reinterpret_cast<Create>(dlsym(library, "efi_loadopt_create")) : nullptr;
  if (create == nullptr) return false;
  std::vector<uint8_t> p = path, o = optional;
  std::string d = description;
  const ssize_t size = create(nullptr, 0, attributes, p.data(), static_cast<ssize_t>(p.size()), reinterpret_cast<unsigned char *>(d.data()),
                              o.empty() ? nullptr : o.data(), o.size());
  if (size <= 0) return false;
  body->assign(static_cast<size_t>(size), 0);
  return create(body->data(), size, attributes, p.data(), static_cast<ssize_t>(p.size()), reinterpret_cast<unsigned char *>(d.data()),
                o.empty() ? nullptr : o.data(), o.size()) == size;
}

}  // namespace host::testing
