/*
 * Runs a program as a child process, waits for it to end and gives back its exit status or signal
 * with what it wrote. The parent prepares arguments, environment and user ids before the fork; the
 * child only redirects its streams, applies folder, memory limit and user, and then execs. Output
 * goes to temporary files instead of pipes, so a child that writes a lot cannot block on a full
 * pipe, and the parent reads them once the child is gone. The rest copies a program into a fresh
 * folder under /tmp that other users can enter.
 */
#include "tests/support/program_run.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace fs = std::filesystem;

namespace harness {

namespace {

// Everything of an unlinked temporary file, from its start.
std::string contents(std::FILE* f)
{
    std::string text;
    // The child wrote through a duplicate of this descriptor and so moved the shared file offset;
    // without the rewind, reading would start behind its output.
    std::rewind(f);
    char buffer[65536];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
        text.append(buffer, got);
    return text;
}

// After fork, before exec: only async-signal-safe calls. Reports to the redirected stderr.
[[noreturn]] void fail_in_child(const char* what)
{
    const char* reason = std::strerror(errno);
    (void)!write(2, what, std::strlen(what));
    (void)!write(2, ": ", 2);
    (void)!write(2, reason, std::strlen(reason));
    (void)!write(2, "\n", 1);
    // _exit skips the exit handlers and stdio buffers that the child inherited from the parent.
    _exit(127);
}

}  // namespace

bool can_run_as_nobody() { return geteuid() == 0 && getpwnam("nobody") != nullptr; }

RunResult run_program(const std::string& dir, const std::vector<std::string>& argv,
                      const RunOptions& options)
{
    RunResult r;
    if (argv.empty()) {
        r.status = 127;
        r.err = "run_program: no program given\n";
        return r;
    }
    // Everything the child needs is prepared here: between fork and exec only plain calls.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        // The comparison includes the "=", so setting OMP compares four characters and leaves
        // OMP_NUM_THREADS=2 in place.
        for (const auto& [name, value] : options.environment)
            replaced = replaced || entry.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced)
            env_text.push_back(entry);
    }
    for (const auto& [name, value] : options.environment)
        env_text.push_back(name + "=" + value);
    // Pointers are taken only once env_text is complete, since a growing vector moves its strings
    // and would leave them dangling.
    std::vector<char*> env;
    for (std::string& e : env_text)
        env.push_back(e.data());
    env.push_back(nullptr);

    uid_t uid = 0;
    gid_t gid = 0;
    if (options.as_nobody) {
        const passwd* pw = getpwnam("nobody");
        if (!pw || geteuid() != 0) {
            r.status = 127;
            r.err = "run_program: cannot run as nobody\n";
            return r;
        }
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }

    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    if (!out || !err) {
        if (out)
            std::fclose(out);
        if (err)
            std::fclose(err);
        r.err = "run_program: no temporary file for the output\n";
        return r;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        // Until descriptor 2 is redirected a message would land on the parent's own stderr, so a
        // failure here ends with the bare status 127.
        if (in < 0 || dup2(in, 0) < 0 || dup2(fileno(out), 1) < 0 || dup2(fileno(err), 2) < 0)
            _exit(127);
        if (chdir(dir.c_str()) != 0)
            fail_in_child("run_program: cannot enter the folder");
        if (options.address_space > 0) {
            const rlimit limit{options.address_space, options.address_space};
            if (setrlimit(RLIMIT_AS, &limit) != 0)
                fail_in_child("run_program: setrlimit");
        }
        // Groups and gid go first: after setuid the process no longer has the root rights needed
        // to change them.
        if (options.as_nobody && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            fail_in_child("run_program: cannot become nobody");
        // Both calls return only on failure. execvpe searches the PATH of this process, so a PATH
        // given in options.environment reaches the program but does not steer the lookup.
        if (std::strchr(args[0], '/'))
            execve(args[0], args.data(), env.data());
        else
            execvpe(args[0], args.data(), env.data());
        fail_in_child(args[0]);
    }
    if (pid < 0) {
        r.err = "run_program: fork failed\n";
    } else {
        int raw = 0;
        if (options.timeout_seconds > 0) {
            const auto deadline = std::chrono::steady_clock::now() +
                                  std::chrono::duration<double>(options.timeout_seconds);
            for (;;) {
                // With WNOHANG the result is 0 while the child still runs, and the loop then
                // sleeps 2 ms before asking again.
                const pid_t done = waitpid(pid, &raw, WNOHANG);
                if (done == pid || (done < 0 && errno != EINTR))
                    break;
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(pid, SIGKILL);
                    // Reaps the killed child so that no zombie stays, and fills raw, from which
                    // the signal is read below.
                    waitpid(pid, &raw, 0);
                    r.timed_out = true;
                    break;
                }
                const timespec pause{0, 2000000};
                nanosleep(&pause, nullptr);
            }
        } else {
            while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
            }
        }
        if (WIFEXITED(raw))
            r.status = WEXITSTATUS(raw);
        else if (WIFSIGNALED(raw))
            r.signal = WTERMSIG(raw);
    }
    r.out = contents(out);
    // Appended, so that a fork failure message set above is kept.
    r.err += contents(err);
    std::fclose(out);
    std::fclose(err);
    return r;
}

SharedCopy::SharedCopy(const std::string& program)
{
    std::string pattern = "/tmp/latbreak-program-XXXXXX";
    // mkdtemp replaces the X's in pattern itself; on failure both path and folder stay empty.
    if (!mkdtemp(pattern.data()))
        return;
    // Set before the copy is tried, so the destructor removes the folder even when a later step
    // fails and path stays empty.
    folder = pattern;
    std::error_code ec;
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec, ec);
    const std::string target = folder + "/" + fs::path(program).filename().string();
    if (!ec && fs::copy_file(program, target, ec) && !ec) {
        fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec, ec);
        if (!ec)
            path = target;
    }
}

SharedCopy::~SharedCopy()
{
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ec;
    if (!folder.empty())
        fs::remove_all(folder, ec);
}

}  // namespace harness
