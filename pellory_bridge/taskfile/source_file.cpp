/*
 * Loads the task file whole, checks that it is UTF-8 and only then passes it to parse_text; read
 * and encoding failures both surface as ParseError.
 */
#include "pellory_bridge/taskfile/parser.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/text/utf8.hpp"

// Reading the task file from disk; the parsing itself is parser.cpp's.

namespace pellory_bridge {

namespace {

// Reads every byte of the file; a directory or any read failure throws std::system_error.
std::string read_all(const std::filesystem::path& path) {
    std::error_code ec;
    // With ec, a failed check such as a missing path gives false, and the open below reports it.
    if (std::filesystem::is_directory(path, ec)) {
        throw std::system_error(std::make_error_code(std::errc::is_a_directory), path.string());
    }
    // Cleared so an error left by an earlier call is not blamed on this open.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int err = errno != 0 ? errno : EIO;
        throw std::system_error(err, std::generic_category(), path.string());
    }
    std::string data;
    char buffer[1 << 16];
    while (in) {
        in.read(buffer, sizeof buffer);
        // The last read falls short, but its bytes count: 70000 arrive as 65536, then 4464.
        data.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    // Not fail(), which is also true after a normal end of file.
    if (in.bad())
        throw std::system_error(EIO, std::generic_category(), path.string());
    return data;
}

}  // namespace

std::string read_source(const std::filesystem::path& path) {
    std::string data;
    try {
        data = read_all(path);
    } catch (const std::exception&) {
        // Keeps the underlying error nested as the cause.
        std::throw_with_nested(ParseError("Cannot read source file: " + path.string()));
    }
    if (!is_valid_utf8(data))
        throw ParseError("Source file must be UTF-8: " + path.string());
    return data;
}

std::vector<LocalTask> parse_file(const std::filesystem::path& path) {
    return parse_text(read_source(path));
}

}  // namespace pellory_bridge
