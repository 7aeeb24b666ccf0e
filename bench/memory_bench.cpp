// Peak resident memory of reading hostile input, each case in a child process of its own,
// measured with getrusage (through wait4) after the child ends:
//  - a listing whose REPORT answer is not XML, so that its objects are fetched one by one with
//    GET: OBJECTS objects of OBJECT_MB MiB each (6 of 100 by default), served by the tests'
//    scripted HTTP server in the parent process;
//  - a task file of one line of LINE_MB MiB (100 by default);
//  - a task file of about the same size made of ordinary task lines.
// Every child is forked before the parent holds any large buffer, so its figure is its own.
//
//   build/bench/memory_bench [OBJECTS OBJECT_MB LINE_MB]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pellory_bridge/engine/store/caldav_store.hpp"
#include "pellory_bridge/taskfile/parser.hpp"
#include "support/scripted_http_server.hpp"

namespace {

namespace fs = std::filesystem;
using pellory_test::ScriptedResponse;

std::string message_chain(const std::exception& e) {
    std::string text = e.what();
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        text += " <- " + message_chain(inner);
    } catch (...) {
    }
    return text;
}

void write_all(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// A child forked at construction; it waits for its input, runs `work` on it and reports one line.
class Child {
  public:
    explicit Child(const std::function<std::string(const std::string&)>& work) {
        int in[2];
        int out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(in[1]);
            ::close(out[0]);
            const std::string input = read_all(in[0]);
            std::string report;
            try {
                report = work(input);
            } catch (const std::exception& e) {
                report = "failed: " + message_chain(e);
            }
            write_all(out[1], report);
            ::_exit(0);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_child_ = in[1];
        from_child_ = out[0];
    }

    // Sends the input; returns the child's report and its peak RSS in MiB.
    std::pair<std::string, double> finish(const std::string& input) {
        write_all(to_child_, input);
        ::close(to_child_);
        std::string report = read_all(from_child_);
        ::close(from_child_);
        int status = 0;
        rusage usage{};
        ::wait4(pid_, &status, 0, &usage);
        return {report, static_cast<double>(usage.ru_maxrss) / 1024.0};
    }

  private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
};

void print(const char* name, double input_mib, const std::pair<std::string, double>& result) {
    std::string report = result.first;
    if (report.size() > 160)
        report = report.substr(0, 157) + "...";
    std::printf("%-44s input %7.1f MiB  peak RSS %7.1f MiB  (%4.2fx)  %s\n", name, input_mib,
                result.second, input_mib > 0 ? result.second / input_mib : 0.0, report.c_str());
    std::fflush(stdout);
}

std::string object_text(int i, std::size_t bytes) {
    std::string text =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//hostile//EN\r\nBEGIN:VTODO\r\n"
        "UID:hostile-" +
        std::to_string(i) + "\r\nSUMMARY:";
    text.append(bytes, 'x');
    text += "\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
    return text;
}

void _listing(int objects, std::size_t object_mib) {
    Child child([](const std::string& url) {
        pellory_bridge::AppConfig config;
        config.collection_url = url;
        config.username = "alice";
        config.password = "secret";
        pellory_bridge::CalDAVStore store(config);
        store.connect();
        return "listed " + std::to_string(store.list_tasks().size()) + " objects";
    });
    pellory_test::ScriptedHttpServer server;
    server.expect("PROPFIND", "/cal/", pellory_test::displayname_response("/cal/"));
    // Not XML: the listing falls back to reading the members one by one.
    server.expect("REPORT", "/cal/", {207, {{"Content-Type", "application/xml"}}, "<not xml", {}});
    std::vector<pellory_test::DavMember> members;
    for (int i = 0; i < objects; ++i)
        members.push_back(
            {"/cal/" + std::to_string(i) + ".ics", "\"" + std::to_string(i) + "\"", std::nullopt});
    server.expect("PROPFIND", "/cal/", pellory_test::multistatus(members));
    for (int i = 0; i < objects; ++i) {
        server.expect(
            "GET", "/cal/" + std::to_string(i) + ".ics",
            {200,
             {{"Content-Type", "text/calendar"}, {"ETag", "\"" + std::to_string(i) + "\""}},
             object_text(i, object_mib << 20),
             {}});
    }
    const std::string name = "listing, " + std::to_string(objects) + " objects of " +
                             std::to_string(object_mib) + " MiB one by one";
    print(name.c_str(), static_cast<double>(objects) * static_cast<double>(object_mib),
          child.finish(server.base_url() + "/cal/"));
}

void task_file(const char* name, const fs::path& path,
               const std::function<void(std::ofstream&)>& fill) {
    Child child([](const std::string& file) {
        return "parsed " + std::to_string(pellory_bridge::parse_file(file).size()) + " tasks";
    });
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        fill(out);
    }
    const double mib = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
    print(name, mib, child.finish(path.string()));
    fs::remove(path);
}

}  // namespace

int main(int argc, char** argv) {
    const int objects = argc > 1 ? std::atoi(argv[1]) : 6;
    const std::size_t object_mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
    const std::size_t line_mib = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 100;

    {
        Child idle([](const std::string&) { return std::string("nothing done"); });
        print("baseline (a child that does nothing)", 0.0, idle.finish(""));
    }
    _listing(objects, object_mib);

    const fs::path dir = fs::temp_directory_path();
    task_file("task file, one line", dir / "pellory-memory-bench-line.md",
              [&](std::ofstream& out) {
                   const std::string chunk(1 << 20, 'a');
                   out << "- [ ] ";
                   for (std::size_t i = 0; i < line_mib; ++i)
                       out << chunk;
                   out << "\n";
              });
    task_file("task file, ordinary lines", dir / "pellory-memory-bench-lines.md",
              [&](std::ofstream& out) {
                   const std::size_t lines = (line_mib << 20) / 64;
                   for (std::size_t i = 0; i < lines; ++i)
                       out << "- [ ] Task number " << i << " @due(2025-03-01) #work #home @id(t"
                           << i << ")\n";
              });
    return 0;
}
