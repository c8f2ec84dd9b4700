/*
 * Turns a file type id, a path prefix and a process number into a file name, and deletes such
 * files again. A prefix with a component starting in kivo_ selects the archive layout, one
 * directory per type; without one, number and type become dotted endings. The table file_types
 * supplies the suffixes for building names as well as the words that file_type_name finds for a
 * path. State passes through archive_dir, so set_archive_dir has to run before
 * remove_internal_dir.
 */
#include "environment/file_naming.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "environment/messages.hpp"

namespace {

// Indexed directly by id, so each entry's position has to equal its id, and the last entry doubles
// as the answer for ids out of range.
constexpr FileType file_types[] = {
    {0, "", "", "measurement"},     {1, "DFX", "dfx", "definitions"},     {2, "PSX", "psx", "profile sum"},
    {3, "TVX", "tvx", "event trace"}, {4, "MTX", "mtx", "mapping tab"},   {5, "OTF", "otf", "OTF trace"},
    {6, "ZELT", "zelt", "ZELT summary"}, {7, "", "", "NOT DEFINED"},
};
constexpr int kFileTypeCount = 8;
constexpr int kUndefinedType = 7;
constexpr size_t kPathLimit = 255;

// The archive directory of the last set_archive_dir, read by remove_internal_dir.
std::string archive_dir;

std::string cut(std::string text) {
    if (text.size() > kPathLimit) text.resize(kPathLimit);
    return text;
}

}  // namespace

const FileType& file_type(int id) {
    return file_types[id >= 0 && id < kFileTypeCount ? id : kUndefinedType];
}

std::optional<size_t> archive_component(std::string_view prefix) {
    // Searching from the end picks the last such component when several are nested. The match
    // begins at the slash, hence the + 1: "/tmp/kivo_run" matches at 4 and gives 5.
    size_t marker = prefix.rfind("/kivo_");
    if (marker != std::string_view::npos) return marker + 1;
    if (prefix.substr(0, 5) == "kivo_") return 0;
    return std::nullopt;
}

std::string archive_path_of(std::string_view prefix) {
    std::optional<size_t> component = archive_component(prefix);
    if (!component) return {};
    // The search starts behind the five characters of "kivo_". For "/tmp/kivo_run/x" it starts at
    // 10 and finds the slash at 13, leaving "/tmp/kivo_run"; with no further slash, npos keeps the
    // whole prefix.
    size_t slash = prefix.find('/', *component + 5);
    return std::string(prefix.substr(0, slash));
}

std::string process_file_name(int type_id, std::string_view prefix, unsigned process) {
    if (type_id != 1 && type_id != 3 && type_id != 4 && type_id != 6) return {};
    const FileType& type = file_type(type_id);
    char number[16];
    std::string name(prefix);
    if (archive_component(prefix)) {
        // Type 3 and process 7 give "<prefix>/TVX/00007" here and "<prefix>.7.tvx" in the plain
        // layout. Five digits are a minimum width, so larger numbers are not cut.
        std::snprintf(number, sizeof number, "%05u", process);
        name += "/";
        name += type.upper_suffix;
        name += "/";
        name += number;
    } else {
        std::snprintf(number, sizeof number, "%u", process);
        name += ".";
        name += number;
        name += ".";
        name += type.lower_suffix;
    }
    return name;
}

const char* file_type_name(const char* path) {
    const char* undefined = file_types[kUndefinedType].description;
    if (!path) return undefined;
    size_t length = std::strlen(path);
    if (length < 5) return undefined;
    std::string_view ending(path + length - 3, 3);
    for (int id = 1; id <= 6; ++id) {
        const FileType& type = file_types[id];
        if (std::strstr(path, type.upper_suffix) || ending == type.lower_suffix) return type.description;
    }
    return undefined;
}

const std::string& set_archive_dir(std::string_view prefix) {
    archive_dir = cut(archive_path_of(prefix));
    info_message("Archive directory set to %s", archive_dir.c_str());
    return archive_dir;
}

void remove_internal_dir(int type_id) {
    std::string path = cut(archive_dir + "/" + file_type(type_id).upper_suffix);
    if (rmdir(path.c_str()) == 0) {
        info_message("Removed internal %s directory %s", file_type_name(path), path.c_str());
    } else {
        warning_message("Cannot remove internal %s directory %s", file_type_name(path), path.c_str());
    }
}

void remove_process_files(int type_id, std::string_view prefix, unsigned count) {
    remove_process_file_range(type_id, prefix, 0, count);
    if (archive_component(prefix)) {
        set_archive_dir(prefix);
        // rmdir removes only an empty directory, so this comes after the files. A file that could
        // not be unlinked keeps the directory in place, and a second warning follows.
        remove_internal_dir(type_id);
    }
}

void remove_process_file_range(int type_id, std::string_view prefix, unsigned first, unsigned end) {
    for (unsigned process = first; process < end; ++process) {
        std::string name = process_file_name(type_id, prefix, process);
        if (unlink(name.c_str()) == 0) {
            info_message("Removed %s file %s", file_type_name(name), name.c_str());
        } else {
            warning_message("Cannot remove %s file %s", file_type_name(name), name.c_str());
        }
    }
}
