#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The few operating-system services halvorn needs beyond the standard
// library. posix/ implements them here; a win32/ twin fills the same
// declarations on Windows.
namespace halvorn::platform {

// Full path of the running program, or none when the system cannot tell.
std::optional<std::filesystem::path> own_executable_path();

// Folder holding the running program (empty when unknown).
std::filesystem::path own_executable_dir();

// Processors the system reports; 0 when unknown.
unsigned processor_count();

// Physical memory in bytes; 0 when unknown.
unsigned long long physical_memory_bytes();

// Name of a program file as this system spells it ("halvorn-rawproc" here,
// "halvorn-rawproc.exe" on Windows).
std::filesystem::path program_file_name(const char* stem);

// Frames are a few hundred megabytes each and come and go once per frame;
// asks the allocator to keep freed memory for the next one instead of
// handing it back and faulting fresh zeroed pages in again.
void keep_freed_memory_for_reuse();

// Text of the system error code, as the system words it.
std::string system_error_text(int code);

}  // namespace halvorn::platform
