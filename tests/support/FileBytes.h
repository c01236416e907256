// Whole files as bytes, for tests: read in one go, written in one go.
//
//   testsupport::WriteFileBytes(folder / "a/b.bin", "xy");   // folders made as needed
//   EXPECT_EQ(testsupport::ReadFileBytes(folder / "a/b.bin"), "xy");
//   EXPECT_EQ(testsupport::ReadFileIfAny(folder / "gone"), std::nullopt);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

// The whole content of a file; "" when it is missing or cannot be read (a test
// that must tell the two apart asks ReadFileIfAny).
std::string ReadFileBytes(const std::filesystem::path& path);
// The whole content of a file, nullopt when it is missing or cannot be read.
std::optional<std::string> ReadFileIfAny(const std::filesystem::path& path);
// Writes the file (its folders made first), replacing any earlier content;
// raises std::runtime_error when it cannot be written.
void WriteFileBytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace testsupport
