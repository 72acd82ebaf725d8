#pragma once
#include "base/LineBudget.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaron {

// What each tunnel's wireguard-go writes on its standard output and error,
// in the daemon's log line by line, at most so many lines per tunnel and
// window; the rest are counted. The process writes into a datagram socket
// rather than a pipe: once the daemon has gone, its writes fail where a pipe
// without reader would end it, so tunnels outlive the daemon.
class TunnelOutput {
public:
    TunnelOutput(unsigned linesPerWindow, std::chrono::milliseconds window);
    // What was read is logged; the tunnels' later output is dropped.
    ~TunnelOutput();
    TunnelOutput(const TunnelOutput&) = delete;
    TunnelOutput& operator=(const TunnelOutput&) = delete;

    // The descriptor (close-on-exec) that a new process of profile's tunnel
    // is to write into, or -1 when none could be made. The caller hands it
    // to the spawn and closes it afterwards.
    int attach(const std::string& profile);
    // Stops reading profile's output, after what it wrote so far is logged.
    void detach(const std::string& profile);
    // Logs a line of the daemon's own about what profile's wireguard-go
    // answered, under the same budget as that tunnel's output.
    void note(const std::string& profile, const std::string& line);

private:
    void readLoop();
    // Logs the datagrams waiting, a turn's worth or (toTheEnd) all.
    void drain(const std::string& profile, int fd, bool toTheEnd);
    void wake() const;

    LineBudget budget_;
    std::mutex mutex_;
    std::map<std::string, int> readers_;
    std::vector<std::pair<std::string, int>> retiring_; // closed by the reading thread
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

} // namespace tessaron
