// The storage keys against real peers, each started here on 127.0.0.1 with free ports and stopped
// at the end, skipped with a message when it cannot start: a PyKMIP server behind the platform's
// KMIP client over TLS 1.2, swtpm behind EfiTcg2 read back by tpm2-tools, and sha256sum over the
// secrets against the system-authentication records.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "boot/storagekeys/tests/keys_fixture.h"
#include "host/kms/kmip_client.h"
#include "host/testing/free_ports.h"
#include "host/testing/tool_runner.h"
#include "host/tpm/swtpm_client.h"

namespace storagekeys::testing {
namespace {

using host::testing::FreePortPair;
using host::testing::RunTool;

std::string Hex(const std::string &bytes) {
  static const char *kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string Hex(const std::vector<UINT8> &bytes) { return Hex(std::string(bytes.begin(), bytes.end())); }

// sha256sum over a file's bytes, as its hex digest.
std::string Sha256sum(const std::string &path) {
  const auto run = RunTool("sha256sum '" + path + "'");
  return run.exitCode == 0 ? run.output.substr(0, 64) : std::string();
}

std::string Peer() { return FixturePath("../kmip_peer.sh"); }

class RealPeerTest : public KeysTest {};

// ---- PyKMIP -----------------------------------------------------------------------------------

class KmipPeerTest : public KeysTest {
 protected:
  void SetUp() override {
    KeysTest::SetUp();
    if (RunTool("command -v pykmip-server >/dev/null && /usr/bin/python3 -c 'import kmip' 2>/dev/null").exitCode != 0)
      GTEST_SKIP() << "PyKMIP is not installed (python3-pykmip): the KMIP peer cannot start";
    dir = TempFolder("kmip");
    port = FreePortPair();
    if (port == 0 || RunTool(Peer() + " start " + dir + " " + std::to_string(port) + " >&2").exitCode != 0)
      GTEST_SKIP() << "pykmip-server did not start on 127.0.0.1:" << port;
    started = true;
  }
  void TearDown() override {
    if (started) RunTool(Peer() + " stop " + dir);
    KeysTest::TearDown();
  }
  void BoardOnThePeer() {
    backend = std::make_unique<host::KmipBackend>([this](std::string &why) { return host::ReadKmipSettings(platform->RuntimeServices(), why); });
    host::BootBoardOptions options;
    options.kmsBackend = backend.get();
    options.tpm = nullptr;
    board = std::make_unique<host::BootBoard>(options);
    Boot();
  }
  void SetServerVariables() {
    std::vector<UINT8> config(kHvxKmsConfigSize, 0);
    const std::u16string address = u"127.0.0.1";
    std::memcpy(config.data(), address.data(), address.size() * 2);
    std::memcpy(config.data() + kHvxKmsConfigPort, &port, 2);
    ASSERT_EQ(SetVariable(u"HvxKMSConfig", kHvxKmsConfigGuid, config), EFI_SUCCESS);
    ASSERT_EQ(SetVariable(u"KmsCACertificate", kKmsCaCertificateGuid, ReadHostFile(dir + "/ca.der")), EFI_SUCCESS);
    ASSERT_EQ(SetVariable(u"KmsClientCertificate", kKmsClientCertificateGuid, ReadHostFile(dir + "/client.der")), EFI_SUCCESS);
    ASSERT_EQ(SetVariable(u"KmsClientPrivateKey", kKmsClientPrivateKeyGuid, ReadHostFile(dir + "/client.key.der")), EFI_SUCCESS);
  }
  std::string Fetch(const std::string &id) {
    const auto run = RunTool(Peer() + " get " + dir + " " + std::to_string(port) + " '" + id + "'");
    std::string hex = run.output;
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    return run.exitCode == 0 ? hex : std::string();
  }

  std::string dir;
  UINT16 port = 0;
  bool started = false;
  std::unique_ptr<host::KmipBackend> backend;
};

TEST_F(KmipPeerTest, AKeyFromPyKmipUnlocksTheDriveAndWithoutTheServerItStaysLocked) {
  BoardOnThePeer();
  SetServerVariables();
  SetModes(2, {1, 1}, {}, {});
  auto reset = RunKeySteps();
  ASSERT_FALSE(reset.has_value()) << Screen();
  ASSERT_TRUE(Tper().Owned()) << backend->LastError();
  // PyKMIP's own client fetches the key the list names: it is the drive's PIN.
  const std::vector<UINT8> list = GetVariable(kKmipListName, kHvxHddKmipListIdGuid).value_or(std::vector<UINT8>{});
  ASSERT_GT(list.size(), 25u);
  const std::string id(list.begin() + 25, list.begin() + 25 + list[24]);
  EXPECT_EQ(Fetch(id), Hex(Tper().SidPin()));
  EXPECT_EQ(Hex(Tper().Admin1Pin()), Hex(Tper().SidPin()));
  // The system key is a key of its own on the server; the record is its SHA-256, as sha256sum
  // computes it over the key PyKMIP hands out.
  const auto systemId = GetVariable(kKmipSystemKeyIdName, kKmipSystemAuthGuid);
  ASSERT_TRUE(systemId.has_value());
  const std::string systemKey = Fetch(std::string(systemId->begin(), systemId->end()));
  ASSERT_EQ(systemKey.size(), 64u);
  std::vector<UINT8> keyBytes;
  for (size_t i = 0; i < 64; i += 2) keyBytes.push_back(static_cast<UINT8>(std::stoi(systemKey.substr(i, 2), nullptr, 16)));
  WriteHostFile(dir + "/system.key", keyBytes);
  EXPECT_EQ(Sha256sum(dir + "/system.key"), Hex(GetVariable(kKmipSystemKeyHashName, kKmipSystemAuthGuid).value()));

  // The next boot fetches the key and unlocks the drive.
  Boot();
  ASSERT_TRUE(Tper().GlobalRange().readLocked);
  ASSERT_FALSE(RunKeySteps()) << Screen();
  EXPECT_FALSE(Tper().GlobalRange().readLocked);

  // With the server down the drive stays locked and the boot goes on (authentication off) ...
  RunTool(Peer() + " stop " + dir);
  started = false;
  ::usleep(200000);
  Boot();
  SetModes(0, {1, 0}, {}, {});
  ASSERT_FALSE(RunKeySteps());
  EXPECT_TRUE(Tper().GlobalRange().readLocked);
  // ... and with authentication on the board stops: its key source cannot be asked.
  Boot();
  SetModes(2, {1, 0}, {}, {});
  auto stop = RunKeySteps();
  ASSERT_TRUE(stop.has_value());
  EXPECT_NE(Screen().find("Fail to get Authentication-Key from KMS Server!!"), std::string::npos);
}

TEST_F(KmipPeerTest, TheProbeCreatesFetchesAndDeletesATestKeyOnPyKmip) {
  BoardOnThePeer();
  SetServerVariables();
  SetModes(0, {1, 0}, {}, {});
  SetVariable(u"KmsServerProbe_from_OOB", kKmsServerProbeGuid, {1});
  ASSERT_FALSE(RunKeySteps());
  ASSERT_EQ(board->ProbeReport()->Results().size(), 1u);
  EXPECT_EQ(board->ProbeReport()->Results()[0], u"KMS Function works normally") << backend->LastError();
}

TEST_F(KmipPeerTest, ACertificateTheServerDoesNotTrustGetsNoKey) {
  BoardOnThePeer();
  SetServerVariables();
  // A client certificate of another CA: the handshake fails, nothing is created.
  const std::string other = TempFolder("other");
  ASSERT_EQ(RunTool("cd " + other + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 1 -subj /CN=intruder "
                    "-addext extendedKeyUsage=clientAuth 2>/dev/null && openssl x509 -in c.pem -outform DER -out c.der && "
                    "openssl pkcs8 -topk8 -nocrypt -in k.pem -outform DER -out k.der")
                .exitCode,
            0);
  SetVariable(u"KmsClientCertificate", kKmsClientCertificateGuid, ReadHostFile(other + "/c.der"));
  SetVariable(u"KmsClientPrivateKey", kKmsClientPrivateKeyGuid, ReadHostFile(other + "/k.der"));
  SetModes(0, {1, 0}, {}, {});
  ASSERT_FALSE(RunKeySteps());
  EXPECT_FALSE(Tper().Owned());
  EXPECT_FALSE(GetVariable(kKmipListName, kHvxHddKmipListIdGuid).has_value());
}

// ---- swtpm ------------------------------------------------------------------------------------

class SwtpmPeerTest : public KeysTest {
 protected:
  void SetUp() override {
    KeysTest::SetUp();
    if (RunTool("command -v swtpm >/dev/null && command -v swtpm_ioctl >/dev/null && command -v tpm2_nvread >/dev/null").exitCode != 0)
      GTEST_SKIP() << "swtpm, swtpm-tools or tpm2-tools is not installed: the TPM peer cannot start";
    if (RunTool("ls /usr/lib/*/libtss2-tcti-swtpm.so.0* >/dev/null 2>&1").exitCode != 0)
      GTEST_SKIP() << "libtss2-tcti-swtpm0 is not installed: tpm2-tools cannot reach swtpm";
    state = TempFolder("swtpm");
    port = FreePortPair();
    const std::string command = "swtpm socket --tpm2 --server type=tcp,port=" + std::to_string(port) + ",bindaddr=127.0.0.1 --ctrl type=tcp,port=" +
                                std::to_string(port + 1) + ",bindaddr=127.0.0.1 --tpmstate dir=" + state + " --flags not-need-init --daemon --pid file=" +
                                state + "/swtpm.pid 2>&1";
    if (port == 0 || RunTool(command).exitCode != 0) GTEST_SKIP() << "swtpm did not start on 127.0.0.1:" << port;
    started = true;
    client = std::make_unique<host::SwtpmClient>("127.0.0.1", port, static_cast<UINT16>(port + 1));
    tcti = "TPM2TOOLS_TCTI=swtpm:host=127.0.0.1,port=" + std::to_string(port) + " ";
  }
  void TearDown() override {
    if (started) RunTool("pid=$(cat " + state + "/swtpm.pid) && kill $pid && while kill -0 $pid 2>/dev/null; do sleep 0.05; done");
    KeysTest::TearDown();
  }
  void BoardOnSwtpm() {
    host::BootBoardOptions options;
    options.kmsBackend = &kms;
    options.tpm = client.get();
    board = std::make_unique<host::BootBoard>(options);
    Boot();
  }
  std::string state, tcti;
  UINT16 port = 0;
  bool started = false;
  std::unique_ptr<host::SwtpmClient> client;
};

TEST_F(SwtpmPeerTest, TheIndexAsTpm2ToolsSeesItLockedThenReadableAfterAStartup) {
  BoardOnSwtpm();
  SetModes(2, {}, {1, 0, 0}, {});
  ASSERT_FALSE(RunKeySteps()) << Screen();
  ASSERT_TRUE(Tper().Owned());

  const auto pub = RunTool(tcti + "tpm2_nvreadpublic 0x01BFFFF1 2>&1");
  ASSERT_EQ(pub.exitCode, 0) << pub.output;
  EXPECT_NE(pub.output.find("size: 256"), std::string::npos) << pub.output;
  EXPECT_NE(pub.output.find("friendly: sha256"), std::string::npos) << pub.output;
  // The attributes it was defined with, besides the state bits (written, read and write locked).
  const size_t at = pub.output.find("value: 0x", pub.output.find("attributes:"));
  ASSERT_NE(at, std::string::npos);
  const UINT32 attributes = static_cast<UINT32>(std::stoul(pub.output.substr(at + 7, 10), nullptr, 16));
  EXPECT_EQ(attributes & ~UINT32(0x20000000 | 0x10000000 | 0x00000800), kTpmKeyIndexAttributes) << std::hex << attributes;
  EXPECT_EQ(attributes & 0x10000800, 0x10000800u) << "read and write locked by step 37";

  const auto locked = RunTool(tcti + "tpm2_nvread 0x01BFFFF1 -C o -s 16 2>&1");
  EXPECT_NE(locked.exitCode, 0);
  EXPECT_NE(locked.output.find("0x148"), std::string::npos) << locked.output;

  ASSERT_EQ(RunTool("swtpm_ioctl --tcp 127.0.0.1:" + std::to_string(port + 1) + " -i").exitCode, 0);
  ASSERT_EQ(RunTool(tcti + "tpm2_startup -c").exitCode, 0);
  const std::string passwordFile = state + "/password";
  ASSERT_EQ(RunTool(tcti + "tpm2_nvread 0x01BFFFF1 -C o -s 16 -o " + passwordFile).exitCode, 0);
  const std::vector<UINT8> password = ReadHostFile(passwordFile);
  ASSERT_EQ(password.size(), 16u);
  EXPECT_EQ(Tper().SidPin(), KeyOf(std::string(password.begin(), password.end())));
  // The system-authentication record is the SHA-256 of the password, as sha256sum computes it.
  EXPECT_EQ(Sha256sum(passwordFile), Hex(GetVariable(kTpmSystemHashName, kTpmSystemAuthGuid).value()));

  // A power-on, and the drive unlocks with the password the TPM keeps.
  Boot();
  ASSERT_TRUE(Tper().GlobalRange().readLocked);
  ASSERT_FALSE(RunKeySteps()) << Screen();
  EXPECT_FALSE(Tper().GlobalRange().readLocked);

  // A disable request: the drive back on its MSID, and no index left.
  Boot();
  SetModes(2, {}, {2, 0, 0}, {});
  ASSERT_FALSE(RunKeySteps()) << Screen();
  EXPECT_EQ(Tper().SidPin(), Tper().Config().msid);
  EXPECT_NE(RunTool(tcti + "tpm2_nvreadpublic 0x01BFFFF1 2>&1").exitCode, 0);
  EXPECT_FALSE(GetVariable(kTpmSystemHashName, kTpmSystemAuthGuid).has_value());
}

// ---- USB key file -------------------------------------------------------------------------------

TEST_F(RealPeerTest, Sha256sumOfTheDecodedUsbFileIsTheRecord) {
  const std::string key = TempFolder("key");
  NewBoard({.usbKey = key});
  SetModes(1, {}, {}, {1});
  ASSERT_FALSE(RunKeySteps());
  // The file decoded apart from the firmware, from the mapping its golden files keep.
  const std::string decoded = key + "/password";
  const auto run = RunTool("/usr/bin/python3 -c \"import sys; d=open('" + key + "/USBAuth.bin','rb').read(); w={0:(4,4),1:(3,3,2),2:(2,2,2,2)}[d[0]%3]; "
                           "k=len(w); o=bytes(sum((d[1+i*k+j]&((1<<w[j])-1))<<sum(w[:j]) for j in range(k)) for i in range((len(d)-1)//k)); "
                           "open('" + decoded + "','wb').write(o)\"");
  ASSERT_EQ(run.exitCode, 0);
  EXPECT_EQ(ReadHostFile(decoded).size(), 16u);
  EXPECT_EQ(Sha256sum(decoded), Hex(GetVariable(kUsbSystemHashName, kUsbSystemAuthGuid).value()));
}

}  // namespace
}  // namespace storagekeys::testing
