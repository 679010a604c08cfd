// bench-driver: runs one console client against a fake device and measures it.
//
//   bench-driver burst BYTES   -- COMMAND...   throughput, CPU per GiB, peak RSS,
//                                              context switches per MiB, how busy
//                                              each CPU was and how much the host stole
//   bench-driver latency COUNT -- COMMAND...   device send to byte on stdout, p50 and p99
//   bench-driver idle SECONDS  -- COMMAND...   CPU used while connected and silent
//
// The fake device listens on the device's address and port, which must be on
// loopback in a namespace that holds nothing else (checked before the client
// starts). One line of name=value figures goes to standard output.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "listen_as_device.h"
#include "private_network.h"


using Clock = std::chrono::steady_clock;

[[noreturn]] static void die(const std::string &why) {
    std::fprintf(stderr, "bench-driver: %s\n", why.c_str());
    std::exit(1);
}

static int accept_client(int listener) {
    pollfd waiting = {listener, POLLIN, 0};
    if (poll(&waiting, 1, 10000) != 1) die("the client did not connect");
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

struct Child {
    pid_t pid;
    int input;   // its standard input
    int output;  // its standard output
};

static Child spawn(char **argv, const std::string &folder) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(folder.c_str()) != 0) _exit(126);
        dup2(in[0], 0);
        dup2(out[1], 1);
        execvp(argv[0], argv);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    return {pid, in[1], out[0]};
}

// Ends the client and returns its resource usage.
static rusage finish(Child &child, int peer) {
    close(child.input);
    shutdown(peer, SHUT_RDWR);
    close(peer);
    int status;
    rusage usage{};
    auto deadline = Clock::now() + std::chrono::seconds(3);
    while (wait4(child.pid, &status, WNOHANG, &usage) == 0) {
        if (Clock::now() > deadline) {
            kill(child.pid, SIGTERM);
            wait4(child.pid, &status, 0, &usage);
            break;
        }
        // Keep its standard output flowing so it can end.
        char sink[65536];
        pollfd reading = {child.output, POLLIN, 0};
        if (poll(&reading, 1, 5) == 1 && read(child.output, sink, sizeof sink) <= 0) {
        }
    }
    close(child.output);
    return usage;
}

static double seconds(const timeval &t) { return t.tv_sec + t.tv_usec / 1e6; }

// CPU time of every thread of a process, in seconds, from the scheduler.
static double cpu_seconds(pid_t pid) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (!dir) die("cannot read " + tasks);
    double total = 0;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
        unsigned long long on_cpu_ns = 0;
        stat >> on_cpu_ns;
        total += on_cpu_ns / 1e9;
    }
    closedir(dir);
    return total;
}

// Each CPU's time so far from /proc/stat, in ticks: busy, stolen by the
// host, and all of it.
struct CpuTicks {
    unsigned long long busy, steal, all;
};
static std::vector<CpuTicks> cpu_ticks() {
    std::vector<CpuTicks> cpus;
    std::ifstream stat("/proc/stat");
    std::string name;
    while (stat >> name && name.compare(0, 3, "cpu") == 0) {
        unsigned long long user, nice, system, idle, iowait, irq, softirq, steal;
        stat >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
        stat.ignore(1 << 10, '\n');
        if (name == "cpu") continue;  // the sum of them all
        unsigned long long busy = user + nice + system + irq + softirq;
        cpus.push_back({busy, steal, busy + idle + iowait + steal});
    }
    return cpus;
}

// "cpuN_busy_pct=... steal_pct=..." over the time between the two readings.
static std::string cpu_use(const std::vector<CpuTicks> &before, const std::vector<CpuTicks> &after) {
    std::string figures;
    unsigned long long steal = 0, all = 0;
    for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
        unsigned long long ticks = std::max(1ULL, after[i].all - before[i].all);
        figures += "cpu" + std::to_string(i) + "_busy_pct=" +
                   std::to_string((after[i].busy - before[i].busy) * 100 / ticks) + " ";
        steal += after[i].steal - before[i].steal;
        all += ticks;
    }
    return figures + "steal_pct=" + std::to_string(steal * 100 / std::max(1ULL, all));
}

static void read_exactly(int fd, size_t count) {
    static char buffer[1 << 18];
    while (count > 0) {
        ssize_t got = read(fd, buffer, std::min(count, sizeof buffer));
        if (got <= 0) die("the client's output ended early");
        count -= static_cast<size_t>(got);
    }
}

int main(int argc, char **argv) {
    if (argc < 5 || std::string(argv[3]) != "--") die("usage: bench-driver WORKLOAD N -- COMMAND...");
    std::string workload = argv[1];
    unsigned long long amount = std::strtoull(argv[2], nullptr, 10);
    char **command = argv + 4;
    signal(SIGPIPE, SIG_IGN);
    std::string others = links_besides_lo();
    if (!others.empty()) die("refusing: the namespace holds more than lo:" + others);

    char folder[] = "/tmp/bench-driver-XXXXXX";
    if (!mkdtemp(folder)) die("mkdtemp");
    int listener = listen_as_device();
    if (listener < 0) die(std::string("cannot listen: ") + std::strerror(errno));
    Clock::time_point start = Clock::now();
    Child child = spawn(command, folder);
    int peer = accept_client(listener);

    if (workload == "burst") {
        std::vector<CpuTicks> ticks_before = cpu_ticks();
        std::thread sender([peer, amount] {
            std::string block(1 << 16, 'x');
            for (unsigned long long left = amount; left > 0;) {
                ssize_t sent = send(peer, block.data(), std::min<unsigned long long>(left, block.size()), 0);
                if (sent <= 0) return;
                left -= static_cast<unsigned long long>(sent);
            }
        });
        read_exactly(child.output, amount);
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        std::string cpus = cpu_use(ticks_before, cpu_ticks());
        sender.join();
        rusage usage = finish(child, peer);
        double cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
        double mib = amount / 1048576.0;
        std::printf("mb_per_s=%.1f cpu_s_per_gib=%.3f peak_rss_kib=%ld switches_per_mib=%.1f %s\n",
                    amount / 1e6 / elapsed, cpu / (mib / 1024), usage.ru_maxrss,
                    (usage.ru_nvcsw + usage.ru_nivcsw) / mib, cpus.c_str());
    } else if (workload == "latency") {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::vector<double> micros;
        const char message[] = "t0123456";
        for (unsigned long long i = 0; i < amount; ++i) {
            Clock::time_point sent = Clock::now();
            if (send(peer, message, 8, 0) != 8) die("send");
            read_exactly(child.output, 8);
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        finish(child, peer);
        std::sort(micros.begin(), micros.end());
        std::printf("p50_us=%.1f p99_us=%.1f\n", micros[micros.size() / 2],
                    micros[std::min(micros.size() - 1, micros.size() * 99 / 100)]);
    } else if (workload == "idle") {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        double before = cpu_seconds(child.pid);
        std::this_thread::sleep_for(std::chrono::seconds(amount));
        double used = cpu_seconds(child.pid) - before;
        finish(child, peer);
        std::printf("idle_cpu_pct=%.4f\n", used / amount * 100);
    } else {
        die("unknown workload " + workload);
    }
    std::string cleanup = std::string("rm -rf ") + folder;
    if (std::system(cleanup.c_str()) != 0) die("cleanup");
    return 0;
}
