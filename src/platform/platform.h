#pragma once

#include <cstddef>
#include <expected>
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

// Processors this process may run on (its affinity mask); 0 when unknown.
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

// Tells the system that the whole 2 MiB pages inside [p, p + bytes) suit
// this memory, before its first touch: a 144 MB frame faulted in 4 KiB at a
// time costs a good part of a decode. Only a hint; refusal changes nothing.
void advise_huge_pages(void* p, std::size_t bytes);

// Text of the system error code, as the system words it.
std::string system_error_text(int code);

// A shared library loaded at run time; null means none.
using LibraryHandle = void*;

// Loads the library at `path` with every symbol bound now and kept to
// itself. A path without a folder is looked up the system's way. The error
// is the system's wording of why, without the path in front.
[[nodiscard]] std::expected<LibraryHandle, std::string> open_library(
    const std::filesystem::path& path);

// Address of the exported symbol `name`, or the system's wording of why not.
[[nodiscard]] std::expected<void*, std::string> find_symbol(LibraryHandle library,
                                                            const char* name);

// Unloads a library from open_library; null is ignored.
void close_library(LibraryHandle library);

}  // namespace halvorn::platform
