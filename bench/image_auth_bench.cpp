// Image verification beside the real tools on the same 8 MiB image signed by osslsigncode: our
// Secure Boot verification of it (db holding the signer's certificate) against a whole
// `osslsigncode verify` process, and HashPeImage against SHA-256 of the same bytes in one piece.
// The image and its key are made once, before any timing, in a temporary folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/digital_signature.h"
#include "crypto/hash.h"
#include "host/crypto_dxe/digital_signature_dxe.h"
#include "lib/uefi_lib.h"
#include "host/pe/pe_writer.h"
#include "host/platform.h"
#include "host/vars/variable_service.h"
#include "security/image_auth.h"
#include "uefi/variable.h"

extern char **environ;

namespace {

using Bytes = std::vector<UINT8>;

struct Fixture {
  std::filesystem::path dir;
  std::string signedFile;
  Bytes image;
  Bytes certificate;
};

Bytes ReadFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Fixture &Files() {
  static Fixture fixture;
  if (!fixture.image.empty()) return fixture;
  fixture.dir = std::filesystem::temp_directory_path() / ("image_auth_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(fixture.dir);
  const std::string d = fixture.dir.string();
  const Bytes plain = host::pe::BuildPeImage(host::pe::MinimalEfiApplication(host::pe::PeFormat::Pe32Plus, 8u << 20));
  std::ofstream(d + "/plain.efi", std::ios::binary).write(reinterpret_cast<const char *>(plain.data()), std::streamsize(plain.size()));
  const std::string make = "cd " + d +
                           " && openssl req -new -x509 -newkey rsa:2048 -nodes -keyout key.pem -subj /CN=Bench -days 30 -out cert.pem 2>/dev/null"
                           " && openssl x509 -in cert.pem -outform DER -out cert.der"
                           " && osslsigncode sign -certs cert.pem -key key.pem -h sha256 -in plain.efi -out signed.efi >/dev/null";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "could not make the signed image (openssl, osslsigncode)\n");
    std::exit(1);
  }
  fixture.signedFile = d + "/signed.efi";
  fixture.image = ReadFile(fixture.signedFile);
  fixture.certificate = ReadFile(d + "/cert.der");
  return fixture;
}

// One platform for the whole run, with the variables, the signature service and db.
struct Platform {
  std::unique_ptr<host::HostPlatform> platform;
  host::VariableStore store;
  std::unique_ptr<host::VariableService> variables;
  host::DigitalSignatureDxe signature;
  Bytes path;

  Platform() {
    platform = std::make_unique<host::HostPlatform>();
    variables = std::make_unique<host::VariableService>(store);
    variables->Install(platform->SystemTable());
    EFI_HANDLE image = platform->CreateTestImage("ImageAuthBench");
    platform->Memory().SetOwner(image);
    PlatformLibInit(image, platform->SystemTable());
    signature.Install(platform->SystemTable());
    const UINT8 on = 1;
    gRT->SetVariable(u"SecureBoot", &kEfiGlobalVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 1, &on);
    const Bytes &cert = Files().certificate;
    Bytes db(28 + 16, 0);
    const UINT32 listSize = UINT32(db.size() + cert.size()), entrySize = UINT32(16 + cert.size());
    std::memcpy(&db[0], &kEfiCertX509Guid, 16);
    std::memcpy(&db[16], &listSize, 4);
    std::memcpy(&db[24], &entrySize, 4);
    db.insert(db.end(), cert.begin(), cert.end());
    gRT->SetVariable(u"db", &kEfiImageSecurityDatabaseGuid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                     db.size(), db.data());
    security::InitSecureBootPolicy();
    // A network boot: verified under the policy of every origin outside the firmware.
    path = {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 37, 0};
    path.resize(37, 0);
    path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  }
};

Platform &Board() {
  static Platform board;
  return board;
}

void VerifyOurs(benchmark::State &state) {
  Platform &board = Board();
  Bytes &image = Files().image;
  for (auto _ : state) {
    const EFI_STATUS status = security::VerifyImageHandler(0, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(board.path.data()), image.data(),
                                                           image.size(), FALSE);
    if (status != EFI_SUCCESS) state.SkipWithError("the signed image was refused");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.size()));
}

// A whole `osslsigncode verify` process per iteration, as an operator would run it.
void VerifyOsslsigncode(benchmark::State &state) {
  const Fixture &files = Files();
  const std::string cert = (files.dir / "cert.pem").string();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const char *argv[] = {"osslsigncode", "verify", "-CAfile", cert.c_str(), "-in", files.signedFile.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int code = -1;
    if (posix_spawnp(&pid, "osslsigncode", &actions, nullptr, const_cast<char **>(argv), environ) == 0) waitpid(pid, &code, 0);
    posix_spawn_file_actions_destroy(&actions);
    if (code != 0) state.SkipWithError("osslsigncode did not verify the image");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(files.image.size()));
}

void HashPeImageSha256(benchmark::State &state) {
  static const QelDigitalSignature service = {nullptr, nullptr, crypto::ComputeHash, nullptr, nullptr};
  const Bytes &image = Files().image;
  security::ImageHashContext context;
  for (auto _ : state) {
    if (EFI_ERROR(security::HashPeImage(&service, image, security::kHashSha256, context))) state.SkipWithError("no hash");
    benchmark::DoNotOptimize(context.digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.size()));
}

void Sha256Whole(benchmark::State &state) {
  const Bytes &image = Files().image;
  UINT8 digest[32];
  const UINT8 *address = image.data();
  const UINTN length = image.size();
  for (auto _ : state) {
    crypto::Sha256HashVector(1, &address, &length, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.size()));
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio(const char *what, const std::string &ours, const std::string &peer) const {
    const auto a = Find(ours), b = Find(peer);
    if (a <= 0 || b <= 0) return;
    std::printf("%-52s %10.1f MiB/s %10.1f MiB/s %8.2f\n", what, a / (1 << 20), b / (1 << 20), a / b);
  }

 private:
  double Find(const std::string &prefix) const {
    for (const auto &[name, rate] : rates_)
      if (name.rfind(prefix, 0) == 0) return rate;
    return 0;
  }
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char **argv) {
  Files();
  benchmark::RegisterBenchmark("Verify8MiB/ours", VerifyOurs)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Verify8MiB/osslsigncode-process", VerifyOsslsigncode)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Hash8MiB/HashPeImage-SHA-256", HashPeImageSha256)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Hash8MiB/SHA-256-one-piece", Sha256Whole)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-52s %16s %16s %8s\n", "pair", "ours", "peer", "ratio");
  reporter.PrintRatio("verification / whole osslsigncode verify process", "Verify8MiB/ours", "Verify8MiB/osslsigncode-process");
  reporter.PrintRatio("HashPeImage SHA-256 / SHA-256 of the same bytes", "Hash8MiB/HashPeImage-SHA-256", "Hash8MiB/SHA-256-one-piece");
  benchmark::Shutdown();
  std::filesystem::remove_all(Files().dir);
  return 0;
}
