#pragma once
#include "platform/CommandRunner.h"

#include <map>
#include <string>
#include <vector>

namespace tessaron::testing {

// Records every command as one line, "path arg1 arg2", and the standard
// input of runWithStdin as "path <<" followed by the text; answers
// runCapturing and runWithStdin from a table keyed by the same line.
class RecordingRunner : public platform::CommandRunner {
public:
    std::vector<std::string> commands;
    std::map<std::string, std::string> outputs;

    int run(const std::string& path, const std::vector<std::string>& args) override {
        commands.push_back(line(path, args));
        return 0;
    }
    std::string runCapturing(const std::string& path, const std::vector<std::string>& args) override {
        auto l = line(path, args);
        commands.push_back(l);
        auto it = outputs.find(l);
        return it == outputs.end() ? std::string() : it->second;
    }
    std::string runWithStdin(const std::string& path, const std::string& input) override {
        auto l = path + " <<" + input;
        commands.push_back(l);
        auto it = outputs.find(l);
        return it == outputs.end() ? std::string() : it->second;
    }

    // Recorded as "path args <<" followed by the input; answered with status
    // 0 and standard output from fedOutputs, or with status 1 and the
    // outputs table's text as standard error.
    std::map<std::string, std::string> fedOutputs;
    platform::FedOutcome runFed(const std::string& path, const std::vector<std::string>& args,
                                const std::string& input) override {
        auto l = line(path, args) + " <<" + input;
        commands.push_back(l);
        auto it = outputs.find(l);
        auto out = fedOutputs.find(l);
        return {true, it == outputs.end() ? 0 : 1, it == outputs.end() ? std::string() : it->second,
                out == fedOutputs.end() ? std::string() : out->second};
    }

    static std::string line(const std::string& path, const std::vector<std::string>& args) {
        std::string l = path;
        for (const auto& a : args) l += " " + a;
        return l;
    }
};

} // namespace tessaron::testing
