/*
 * Checks the two text parsers for driver images: ParseGuid, and ParseImageInf, which reads a
 * manifest of key=value lines into an ImageInf. Both are driven from tables of good and bad input,
 * and the parsed fields are examined just for input that must be accepted.
 */
#include <gtest/gtest.h>

#include "host/core/images.h"
#include "uefi/dxe_services.h"

namespace host {
namespace {

TEST(ImageInf, GuidsParseInEitherCaseAndNothingElse) {
  EFI_GUID g{};
  ASSERT_TRUE(ParseGuid("05ad34ba-6F02-4214-952E-4da0398e2bb9", &g));
  EXPECT_EQ(g, kEfiDxeServicesTableGuid);
  // In turn: empty, a digit short, a digit too many, an underscore for a hyphen, a letter beyond
  // F, and a leading plus sign. The last matters because number parsers such as strtoul accept a
  // sign.
  for (const char *bad : {"", "05AD34BA-6F02-4214-952E-4DA0398E2BB", "05AD34BA-6F02-4214-952E-4DA0398E2BB90", "05AD34BA_6F02-4214-952E-4DA0398E2BB9",
                          "05AD34BA-6F02-4214-952E-4DA0398E2BBG", "+5AD34BA-6F02-4214-952E-4DA0398E2BB9"})
    EXPECT_FALSE(ParseGuid(bad, &g)) << bad;
}

struct InfCase {
  const char *name;
  const char *text;
  EFI_STATUS expected;
  ImageType type;
  // How many GUIDs the depex line must yield; an empty line gives 0.
  size_t depex;
};

TEST(ImageInf, ManifestsAreCheckedFieldByField) {
  const InfCase cases[] = {
      {"as the build writes it", "name=VariableServicesRt\ntype=DXE_RUNTIME_DRIVER\nfile_guid=4E1A7C30-5B62-4D1F-8A0B-3371C29D2001\ndepex=\n",
       EFI_SUCCESS, ImageType::RuntimeDriver, 0},
      {"two dependencies, CRLF, spaces",
       "name=A\r\ntype=DXE_SMM_DRIVER\r\nfile_guid=4E1A7C30-5B62-4D1F-8A0B-3371C29D2001\r\ndepex= 4E1A7C30-5B62-4D1F-8A0B-3371C29D2001  4E1A7C30-5B62-4D1F-8A0B-3371C29D2002 \r\n",
       EFI_SUCCESS, ImageType::SmmDriver, 2},
      {"application, comment, unknown key", "# made by hand\nname=App\nversion=3\ntype=UEFI_APPLICATION\nfile_guid=4E1A7C30-5B62-4D1F-8A0B-3371C29D2001",
       EFI_SUCCESS, ImageType::Application, 0},
      {"no type", "name=A\nfile_guid=4E1A7C30-5B62-4D1F-8A0B-3371C29D2001\n", EFI_VOLUME_CORRUPTED, ImageType::DxeDriver, 0},
      {"unknown type", "name=A\ntype=PEIM\nfile_guid=4E1A7C30-5B62-4D1F-8A0B-3371C29D2001\n", EFI_VOLUME_CORRUPTED, ImageType::DxeDriver, 0},
      {"bad dependency", "name=A\ntype=DXE_DRIVER\nfile_guid=4E1A7C30-5B62-4D1F-8A0B-3371C29D2001\ndepex=TRUE\n", EFI_VOLUME_CORRUPTED, ImageType::DxeDriver, 0},
      {"name with a path in it", "name=../../x\ntype=DXE_DRIVER\nfile_guid=4E1A7C30-5B62-4D1F-8A0B-3371C29D2001\n", EFI_VOLUME_CORRUPTED, ImageType::DxeDriver, 0},
      {"line without a value", "name=A\ntype\nfile_guid=4E1A7C30-5B62-4D1F-8A0B-3371C29D2001\n", EFI_VOLUME_CORRUPTED, ImageType::DxeDriver, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ImageInf inf;
    ASSERT_EQ(ParseImageInf(c.text, &inf), c.expected);
    // For refused manifests the type and depex columns are fillers, so nothing more is compared.
    if (c.expected != EFI_SUCCESS) continue;
    EXPECT_EQ(inf.type, c.type);
    EXPECT_EQ(inf.depex.size(), c.depex);
  }
  std::string many = "name=A\ntype=DXE_DRIVER\nfile_guid=4E1A7C30-5B62-4D1F-8A0B-3371C29D2001\ndepex=";
  // All 65 entries are well formed and the trailing space is harmless, as the CRLF case shows, so
  // the count alone can cause the refusal.
  for (int i = 0; i < 65; ++i) many += "4E1A7C30-5B62-4D1F-8A0B-3371C29D2001 ";
  ImageInf inf;
  EXPECT_EQ(ParseImageInf(many, &inf), EFI_VOLUME_CORRUPTED) << "a dependency list is bounded";
}

}  // namespace
}  // namespace host
