/*
 * Holds the table of flash sections per SoC that the update code searches. BuildUpdateFilter
 * writes listIndex into the rows, which is why the table is not const, and AskForImageFile later
 * uses it to turn the chosen file type back into a section and format.
 */
#include "frontend/section_catalogue.h"
#include "src/common/lib_cmn_fn.h"

namespace {
constexpr DWORD kImx6 = SocBit(kSocIdImx6);
constexpr DWORD kImx7 = SocBit(kSocIdImx7);
constexpr DWORD kVybrid = SocBit(kSocIdVybrid);
}  // namespace

// Row order within one SoC is the order of the file types in the update dialog. Two rows may share
// a section if their formats differ, as i.MX6 "os" does with "compressed" and "bin". A new row
// also needs kCatalogueRows raised, or the initialisers no longer fit the array. In this table
// registry, configblock and filesystem are the sections that can be backed up.
CatalogueEntry SectionCatalogue[kCatalogueRows + 1] = {
    {kImx6, u"os", u"compressed", u"i.MX6 compressed os image", u"*.nbx", 0, 1, 0},
    {kImx6, u"os", u"bin", u"i.MX6 os image", u"*.bin", 0, 1, 0},
    {kImx6, u"bootloader", u"raw", u"i.MX6 bootloader image", u"*.imx", 0, 1, 0},
    {kImx6, u"bootloader", u"spl", u"i.MX6 SPL bootloader image", u"*.spl", 0, 1, 0},
    {kImx6, u"registry", u"raw", u"i.MX6 Registry", u"*.i6r", 1, 1, 0},
    {kImx6, u"configblock", u"raw", u"i.MX6 config block", u"*.cfg", 1, 1, 0},
    {kImx6, u"splashscreen", u"raw", u"i.MX6 splash screen", u"*.kss", 0, 1, 0},
    {kImx6, u"filesystem", u"raw", u"i.MX6 filesystem image", u"*.i6f", 1, 1, 0},
    {kImx6, u"spl", u"raw", u"i.MX6 SPL", u"SPL", 0, 1, 0},
    {kImx7, u"os", u"bin", u"i.MX7 os image", u"*.bin", 0, 1, 0},
    {kImx7, u"configblock", u"raw", u"i.MX7 config block", u"*.cfg", 1, 1, 0},
    {kImx7, u"registry", u"raw", u"i.MX7 Registry", u"*.i7r", 1, 1, 0},
    {kImx7, u"bootloader", u"raw", u"i.MX7 bootloader image", u"*.imx", 0, 1, 0},
    {kImx7, u"filesystem", u"raw", u"i.MX7 filesystem image", u"*.i7f", 1, 1, 0},
    {kImx7, u"splashscreen", u"raw", u"i.MX7 splash screen", u"*.kss", 0, 1, 0},
    {kVybrid, u"os", u"bin", u"Vybrid os image", u"*.bin", 0, 1, 0},
    {kVybrid, u"configblock", u"raw", u"Vybrid config block", u"*.cfg", 1, 1, 0},
    {kVybrid, u"registry", u"raw", u"Vybrid Registry", u"*.ivr", 1, 1, 0},
    {kVybrid, u"bootloader", u"raw", u"Vybrid bootloader image", u"*.img", 0, 1, 0},
    {kVybrid, u"filesystem", u"raw", u"Vybrid filesystem image", u"*.ivf", 1, 1, 0},
    {kVybrid, u"splashscreen", u"raw", u"Vybrid splash screen", u"*.dat", 0, 1, 0},
    {0, nullptr, nullptr, nullptr, nullptr, 0, 0, 0},
};
