#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// `when` as local wall-clock time, safe from several threads; false when the
// system cannot tell.
[[nodiscard]] bool local_time(std::time_t when, std::tm& out);

// Ends the process at once, as a crash would: no exit handlers, no flush,
// and nothing more written (Windows' abort() would add a paragraph of its
// own to standard error).
[[noreturn]] void end_process_abruptly();

// Text of the system error code, as the system words it.
std::string system_error_text(int code);

// The program's arguments as UTF-8 text, its own name first. Windows gives a
// program its command line in UTF-16 and argv there holds only what the
// local code page can spell, so argv is used on POSIX only.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Standard input, output and error carry bytes unchanged: Windows' C runtime
// would otherwise turn each line feed into two bytes and stop reading at the
// first Ctrl-Z.
void use_binary_standard_streams();

// Writes UTF-8 text to `stream` and flushes it. A Windows console is given
// the text as UTF-16, so Cyrillic shows whatever its code page; a file or a
// pipe gets the bytes as they are, everywhere. False when not all of it got
// through (a full device, a closed pipe).
bool write_text(std::FILE* stream, std::string_view utf8);

// A path from UTF-8 text. On Windows a plain std::string would be taken one
// byte per character.
inline std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// The UTF-8 spelling of a path (on POSIX: its bytes as they are).
inline std::string utf8_from_path(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

// Opens a file as std::fopen does, by its full name on every system; null,
// with errno set, on failure.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// Opens a file descriptor that child programs do not inherit: for reading,
// or for writing (created, or emptied when it exists). -1, with errno set,
// on failure.
int open_descriptor(const std::filesystem::path& path, bool for_writing);

// 0 when `path` names a file that can be opened for reading; otherwise the
// C library's error number that says why (EISDIR for a folder).
int file_read_error(const std::filesystem::path& path);

// What a name stands for, links followed.
enum class FileKind { missing, regular, folder, other };

struct FileStatus {
  FileKind kind = FileKind::missing;
  // Permission bits as POSIX spells them; 0 where the system has none.
  unsigned permissions = 0;
};

FileStatus file_status(const std::filesystem::path& path);

// Identifies a file whatever name reaches it (device and inode on POSIX,
// volume and file index on Windows).
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  bool operator==(const FileIdentity&) const = default;
};

// None when the name reaches no file.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Names in a folder as UTF-8, "." and ".." left out, in the order the system
// gives them; none when the folder cannot be read.
std::optional<std::vector<std::string>> folder_entries(const std::filesystem::path& folder);

// The error open_regular_file gives for a name that stands for neither a
// regular file nor a folder: a pipe, a terminal, a device.
inline constexpr int kNotRegularFile = -1;

// Opens `path` for reading only when it names a regular file. The open does
// not wait: a pipe without a writer cannot hang it. The error is the C
// library's error number (EISDIR for a folder) or kNotRegularFile.
[[nodiscard]] std::expected<std::FILE*, int> open_regular_file(const std::filesystem::path& path);

// Size of an open file in bytes; 0 when the system cannot tell.
std::uint64_t open_file_size(std::FILE* f);

// Creates `path` as a new empty file, EEXIST when the name is taken, with the
// POSIX `permissions` when given (Windows has none to give). 0 or the error
// number.
[[nodiscard]] int create_new_file(const std::filesystem::path& path,
                                  std::optional<unsigned> permissions);

// Pushes a written file's contents to the disk. 0 or the error number; a file
// system that cannot be asked counts as done.
[[nodiscard]] int sync_file(const std::filesystem::path& path);

// Gives the file `from` the name `to` in one step, replacing what `to` named.
// 0 or the error number.
[[nodiscard]] int replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file; a failure is ignored.
void remove_file(const std::filesystem::path& path);

// This process's identifier.
long process_id();

// Writes every piece, in order, to the file descriptor `fd`, gathered into
// as few system calls as the system allows; false when the system refuses
// (a closed pipe included).
[[nodiscard]] bool write_pieces(int fd, std::span<const std::span<const std::uint8_t>> pieces);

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
