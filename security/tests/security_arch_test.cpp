// The two security protocols over the driver's table: the start-up's handlers in their order, the
// connect policy, and what happens when verification could not be registered.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/uefi_lib.h"
#include "security/image_auth.h"
#include "security/tests/fixture.h"
#include "uefi/protocol/bds.h"

namespace security::testing {
namespace {

// Sends requests through FileAuthentication and the start-up code and checks which handlers run,
// in what order and with what result. Spy handlers append their letter to one shared string, so a
// call order reads as text such as "vm", while a fake connect policy answers from a shared object
// that tests change between requests. Both are static because the callbacks receive no test object
// through which to reach the fixture. SetUp resets them before each test, and also marks the end
// of DXE as passed.
std::string &Trace() {
  static std::string trace;
  return trace;
}
// Each letter instantiates a separate function, so spies can be registered as distinct handlers.
// Returning success lets the request go on to the next one.
template <char Who>
EFI_STATUS Spy(UINT32, const EFI_DEVICE_PATH_PROTOCOL *, void *, UINTN, BOOLEAN) {
  Trace() += Who;
  return EFI_SUCCESS;
}

struct Policy {
  QelBdsConnectPolicy protocol;
  UINT32 answer;
  EFI_STATUS status;
  int calls;
};
Policy &ThePolicy() {
  static Policy policy;
  return policy;
}
// The answer is written even when the status is an error. A test can thus return a denial together
// with EFI_NOT_FOUND and show that the handler goes by the status.
EFI_STATUS EFIAPI GetPolicy(QelBdsConnectPolicy *, const EFI_DEVICE_PATH_PROTOCOL *, UINT32 *policy) {
  ++ThePolicy().calls;
  *policy = ThePolicy().answer;
  return ThePolicy().status;
}

const Bytes kNetworkPath = PathOf({PciRootNode(0), PciNode(2, 0), MacNode()});

class SecurityArchTest : public ImageAuthTest {
 protected:
  void SetUp() override {
    ImageAuthTest::SetUp();
    // Past the end of DXE: what follows is about images that may load at all.
    State().endOfDxe = true;
    Trace().clear();
    // The call count restarts as well, since a test compares it with an exact number.
    ThePolicy() = {{kQelBdsConnectPolicyRevision, GetPolicy, nullptr, nullptr}, kConnectPolicyAllow, EFI_SUCCESS, 0};
  }
  void InstallPolicy() {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &kQelBdsConnectPolicyGuid, EFI_NATIVE_INTERFACE, &ThePolicy().protocol), EFI_SUCCESS);
  }
  // A null image stands for a connection request and is sent as a null buffer of size 0. The cast
  // is needed because the protocol takes a non-const buffer.
  EFI_STATUS Authenticate(const Bytes &path, const Bytes *image) {
    return FileAuthentication(&State().security2, AsPath(path), image ? const_cast<UINT8 *>(image->data()) : nullptr, image ? image->size() : 0, FALSE);
  }
};

TEST_F(SecurityArchTest, StartUpRegistersConnectPolicyAndMeasurementAndVerificationAtTheSignal) {
  ASSERT_EQ(ImageAuthEntry(gImageHandle, gST), EFI_SUCCESS);
  const SecurityHandlerTable &table = State().handlers;
  ASSERT_EQ(table.count, 2u);
  EXPECT_EQ(table.entries[0].operations, kConnectPolicyMask);
  EXPECT_EQ(table.entries[1].operations, kMeasurementMask);
  // The service is installed only after the entry point has run, so verification can find it no
  // earlier than the signal.
  InstallSignatureService();
  EFI_HANDLE signal = nullptr;
  // Installing this GUID is the signal itself; it carries no interface. It is removed again so
  // that a second installation can repeat the event.
  ASSERT_EQ(gBS->InstallProtocolInterface(&signal, &kQelBdsConnectDriversGuid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  ASSERT_EQ(gBS->UninstallProtocolInterface(signal, &kQelBdsConnectDriversGuid, nullptr), EFI_SUCCESS);
  ASSERT_EQ(table.count, 3u);
  EXPECT_EQ(table.entries[1].operations, kVerificationMask) << "verification runs before measurement";
  EXPECT_EQ(table.entries[2].operations, kMeasurementMask);
  EXPECT_TRUE(State().policyReady);
  EXPECT_NE(State().signatureService, nullptr);
  // The signal comes once a boot; a second one changes nothing.
  signal = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&signal, &kQelBdsConnectDriversGuid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(table.count, 3u);
}

TEST_F(SecurityArchTest, ADoNotConnectPolicyStopsTheRequestBeforeVerificationAndMeasurement) {
  InstallPolicy();
  ASSERT_EQ(RegisterSecurity2Handler(ConnectPolicyHandler, kConnectPolicyMask), EFI_SUCCESS);
  // Measurement is registered before verification on purpose: the later "vm" shows that the order
  // follows the operations, not the registration.
  ASSERT_EQ(RegisterSecurity2Handler(Spy<'m'>, kMeasurementMask), EFI_SUCCESS);
  ASSERT_EQ(RegisterSecurity2Handler(Spy<'v'>, kVerificationMask), EFI_SUCCESS);
  const Bytes image = Image("sbsign64");
  ThePolicy().answer = kConnectPolicyDeny;
  EXPECT_EQ(Authenticate(kNetworkPath, nullptr), EFI_SECURITY_VIOLATION) << "a connection";
  EXPECT_EQ(Authenticate(kNetworkPath, &image), EFI_SECURITY_VIOLATION) << "an image";
  EXPECT_EQ(Trace(), "");
  ThePolicy().answer = kConnectPolicyAllow;
  EXPECT_EQ(Authenticate(kNetworkPath, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Trace(), "") << "a connection reaches the connect policy only";
  EXPECT_EQ(Authenticate(kNetworkPath, &image), EFI_SUCCESS);
  EXPECT_EQ(Trace(), "vm");
  // A policy that cannot answer lets the request through; so does a request without a path.
  ThePolicy().answer = kConnectPolicyDeny;
  ThePolicy().status = EFI_NOT_FOUND;
  EXPECT_EQ(Authenticate(kNetworkPath, nullptr), EFI_SUCCESS);
  // An image without a path is still accepted, whereas a request with neither path nor image is an
  // invalid parameter.
  EXPECT_EQ(FileAuthentication(&State().security2, nullptr, const_cast<UINT8 *>(image.data()), image.size(), FALSE), EFI_SUCCESS);
  EXPECT_EQ(FileAuthentication(&State().security2, nullptr, nullptr, 0, FALSE), EFI_INVALID_PARAMETER);
}

TEST_F(SecurityArchTest, WithoutAConnectPolicyProtocolEveryConnectionIsAllowed) {
  ASSERT_EQ(RegisterSecurity2Handler(ConnectPolicyHandler, kConnectPolicyMask), EFI_SUCCESS);
  EXPECT_EQ(Authenticate(kNetworkPath, nullptr), EFI_SUCCESS);
  InstallPolicy();
  ThePolicy().answer = kConnectPolicyDeny;
  EXPECT_EQ(Authenticate(kNetworkPath, nullptr), EFI_SECURITY_VIOLATION) << "looked for again until it is there";
  // The first request came before the protocol existed, so only the second reached GetPolicy.
  EXPECT_EQ(ThePolicy().calls, 1);
}

TEST_F(SecurityArchTest, AVerificationHandlerThatCannotBeRegisteredFailsClosed) {
  // These go in before the allocation failure is injected, so it strikes the registration of the
  // verification handler and not these.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(RegisterSecurity2Handler(Spy<'x'>, kSecurityConnectPolicy), EFI_SUCCESS);
  SetSecureBoot(1);
  InstallSignatureService();
  Platform().Memory().InjectAllocationFailure(0);
  EXPECT_EQ(InitSecureBootPolicy(), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(State().verificationMissing);
  const Bytes image = Image("sbsign64");
  // With the root in db the image itself would have a valid signer, so the denial has to come from
  // the missing handler.
  SetDatabase(u"db", Esl("db_root"));
  EXPECT_EQ(Authenticate(kNetworkPath, &image), EFI_ACCESS_DENIED) << "no verification, no image";
  const auto entries = ExecutionInfo();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].action, EFI_IMAGE_EXECUTION_POLICY_FAILED | EFI_IMAGE_EXECUTION_INITIALIZED);
  EXPECT_EQ(Authenticate(kNetworkPath, nullptr), EFI_SUCCESS) << "connections need no verification";
  SetSecureBoot(0);
  // The driver state holds a flag apart from the variable, so both are cleared to turn Secure Boot
  // off.
  State().secureBootFlag = 0;
  EXPECT_EQ(Authenticate(kNetworkPath, &image), EFI_SUCCESS) << "with Secure Boot off nothing needed verifying";
}

}  // namespace
}  // namespace security::testing
