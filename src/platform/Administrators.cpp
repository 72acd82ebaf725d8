/*
 * Decides administrator status from the account database. lookUp wraps the reentrant getpwnam_r
 * and getgrnam_r calls, and isSuperuserOrMember checks uid 0, then the primary group, then the
 * supplementary list from getgrouplist.
 */
#include "platform/Administrators.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

namespace tessaron::platform {

namespace {

// Runs a reentrant account-database lookup, growing its buffer as needed,
// and keeps what project takes from the entry while its buffer lives.
template <class Entry, class Lookup, class Project>
auto lookUp(Lookup lookup, Project project) -> std::optional<decltype(project(std::declval<const Entry&>()))> {
    std::vector<char> buffer(4096);
    for (;;) {
        Entry entry{};
        Entry* found = nullptr;
        const int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
        // The buffer doubles from 4096 on ERANGE. Once it reaches 1 MiB, an ERANGE counts as not
        // found.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc == EINTR) continue;
        if (rc != 0 || found == nullptr) return std::nullopt;
        // The entry's strings point into buffer, so project copies out what is needed before
        // buffer is freed.
        return project(entry);
    }
}

} // namespace

bool isSuperuserOrMember(const std::string& account, std::string_view groupName) {
    struct Ids {
        uid_t uid;
        gid_t gid;
    };
    const auto user = lookUp<passwd>(
        [&](passwd* e, char* b, size_t n, passwd** r) { return ::getpwnam_r(account.c_str(), e, b, n, r); },
        [](const passwd& e) { return Ids{e.pw_uid, e.pw_gid}; });
    if (!user) return false;
    if (user->uid == 0) return true;

    const std::string name(groupName);
    const auto wanted = lookUp<group>(
        [&](group* e, char* b, size_t n, group** r) { return ::getgrnam_r(name.c_str(), e, b, n, r); },
        [](const group& e) { return e.gr_gid; });
    if (!wanted) return false;
    if (user->gid == *wanted) return true;

    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    while (::getgrouplist(account.c_str(), user->gid, groups.data(), &count) < 0) {
        // count now says how many there are.
        if (count <= static_cast<int>(groups.size()) || count > 65536) return false;
        groups.resize(static_cast<size_t>(count));
    }
    groups.resize(static_cast<size_t>(count));
    return std::find(groups.begin(), groups.end(), *wanted) != groups.end();
}

} // namespace tessaron::platform
