// What Explorer's Properties and Windows learn of the built exe: its version resource and its
// manifest.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

// The macro has to expand to a string literal, since the empty wide literal in front joins with it
// at compile time and makes the whole path wide.
const wchar_t* const kExe = L"" KOSLAN2_EXE;

std::wstring version_string(const std::vector<BYTE>& info, const wchar_t* name) {
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  // The query hands back a pointer into the info buffer, so the text is copied into a string of
  // its own before this returns. The length counts characters including the closing null, hence
  // the minus one below; the check for zero keeps that subtraction from wrapping round to a huge
  // length.
  wchar_t* value = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &length) ||
      length == 0) {
    return L"(none)";
  }
  return std::wstring(value, length - 1);
}

TEST(Win32Exe, HasAVersionResourceWithProductVersionAndDescription) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(kExe, &ignored);
  ASSERT_NE(size, 0u) << "no version resource";
  std::vector<BYTE> info(size);
  ASSERT_TRUE(::GetFileVersionInfoW(kExe, 0, size, info.data()));
  EXPECT_EQ(version_string(info, L"ProductName"), L"koslan2");
  EXPECT_EQ(version_string(info, L"ProductVersion"), L"1.0.0");
  EXPECT_EQ(version_string(info, L"FileVersion"), L"1.0.0");
  EXPECT_EQ(version_string(info, L"OriginalFilename"), L"koslan2.exe");
  EXPECT_EQ(version_string(info, L"FileDescription"),
            L"koslan2: rewrites line 19 of a 52-line configuration file");
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The root block holds the version in binary, two 16-bit numbers to a field: 0x00010000 is major
  // 1, minor 0, and a low field of zero adds build 0, revision 0.
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00000000u);
}

TEST(Win32Exe, HasAManifestThatAsksForNoRightsAndNamesNoCodePage) {
  // Loaded as data, the exe is mapped for its resources and none of its code runs.
  const HMODULE exe =
      ::LoadLibraryExW(kExe, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(exe, nullptr);
  // Resource type 24 is a manifest, and 1 is the name under which an exe carries the one used to
  // start its process.
  const HRSRC found = ::FindResourceW(exe, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr) << "no manifest";
  const char* bytes = static_cast<const char*>(::LockResource(::LoadResource(exe, found)));
  // The resource bytes have no closing null, so the size comes from the resource itself. The copy
  // must be made before the module is freed, because the pointer leads into its mapping.
  const std::string manifest(bytes, ::SizeofResource(exe, found));
  ::FreeLibrary(exe);
  EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"),
            std::string::npos);
  // Windows 10 and 11, and Windows 7.
  EXPECT_NE(manifest.find("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"),
            std::string::npos);
  EXPECT_NE(manifest.find("<supportedOS Id=\"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}\"/>"),
            std::string::npos);
  EXPECT_EQ(manifest.find("activeCodePage"), std::string::npos);
}

}  // namespace
