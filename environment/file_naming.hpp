// Per-process file names in the plain and the kivo_ archive layouts, file type
// words for messages, and the removal of per-process files after a merge.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct FileType {
    int id;
    const char* upper_suffix;
    const char* lower_suffix;
    const char* description;
};

inline constexpr int kDefinitionsFile = 1;
inline constexpr int kEventTraceFile = 3;

const FileType& file_type(int id);

// Position of the kivo_ component of a prefix, if the prefix names an archive.
std::optional<size_t> archive_component(std::string_view prefix);
// The prefix cut after its kivo_ component, or the empty text.
std::string archive_path_of(std::string_view prefix);
std::string process_file_name(int type_id, std::string_view prefix, unsigned process);
const char* file_type_name(const char* path);
inline const char* file_type_name(const std::string& path) { return file_type_name(path.c_str()); }

const std::string& set_archive_dir(std::string_view prefix);
void remove_internal_dir(int type_id);
void remove_process_files(int type_id, std::string_view prefix, unsigned count);
// Removes the files of the type of processes first .. end - 1 only (each
// with its message), leaving the archive's internal directory: for merges
// that share the processes out.
void remove_process_file_range(int type_id, std::string_view prefix, unsigned first, unsigned end);
