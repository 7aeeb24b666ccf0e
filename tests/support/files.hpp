#pragma once
// Small file and failure helpers the tests share.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace pellory_test {

// The whole file as bytes; "" when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces the file's content with exactly these bytes.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The message of the `Error` that `call` raises, or "(no Error raised)" when it returns.
template <class Error, class Call>
std::string message_of(Call&& call) {
    try {
        call();
    } catch (const Error& e) {
        return e.what();
    }
    return "(no Error raised)";
}

}  // namespace pellory_test
