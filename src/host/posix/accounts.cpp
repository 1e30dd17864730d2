#include "host/posix/accounts.h"

#include <algorithm>

#include "host/posix/system_files.h"

namespace host::posix {
namespace {

std::optional<unsigned long> number_of(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::stoul(std::string(text));
}

}  // namespace

const Accounts& Accounts::of_machine() {
  static const Accounts machine(contents_of("/etc/passwd"), contents_of("/etc/group"),
                                contents_of("/etc/gshadow"));
  return machine;
}

Accounts::Accounts(const std::string& passwd, const std::string& group,
                   const std::string& gshadow) {
  for (const std::string_view line : lines_of(passwd)) {
    const std::vector<std::string_view> f = fields_of(line, ':');
    if (f.size() < 4) continue;
    const auto uid = number_of(f[2]);
    const auto gid = number_of(f[3]);
    if (uid && gid) users_.emplace(*uid, User{std::string(f[0]), static_cast<gid_t>(*gid)});
  }
  for (const std::string_view line : lines_of(group)) {
    const std::vector<std::string_view> f = fields_of(line, ':');
    if (f.size() < 3) continue;
    const auto gid = number_of(f[2]);
    if (!gid) continue;
    Group& entry = groups_[*gid];
    entry.name = f[0];
    if (f.size() > 3) {
      for (const std::string_view name : fields_of(f[3], ',')) {
        if (!name.empty()) entry.listed.emplace_back(name);
      }
    }
  }
  // name:password:administrators:members; a password is anything but empty, "!..." or "*".
  for (const std::string_view line : lines_of(gshadow)) {
    const std::vector<std::string_view> f = fields_of(line, ':');
    if (f.size() < 3) continue;
    for (auto& [gid, entry] : groups_) {
      if (entry.name != f[0]) continue;
      entry.joined_by_password = !f[1].empty() && f[1][0] != '!' && f[1][0] != '*';
      // Its administrators may add themselves; its members' field (gpasswd keeps it beside
      // /etc/group's, but the two can differ) counts as well.
      for (std::size_t field = 2; field < f.size() && field <= 3; ++field) {
        for (const std::string_view name : fields_of(f[field], ',')) {
          if (!name.empty()) entry.listed.emplace_back(name);
        }
      }
    }
  }
}

std::optional<std::vector<uid_t>> Accounts::members(gid_t group) const {
  const auto found = groups_.find(group);
  if (found == groups_.end() || found->second.joined_by_password) return std::nullopt;
  std::vector<uid_t> members;
  for (const auto& [uid, user] : users_) {
    const bool listed = std::find(found->second.listed.begin(), found->second.listed.end(),
                                  user.name) != found->second.listed.end();
    if (user.primary == group || listed) members.push_back(uid);
  }
  // A listed name without an account is nobody who can run a process.
  return members;
}

std::vector<gid_t> Accounts::groups_of(uid_t user) const {
  std::vector<gid_t> groups;
  const auto found = users_.find(user);
  if (found == users_.end()) return groups;
  groups.push_back(found->second.primary);
  for (const auto& [gid, group] : groups_) {
    if (gid != found->second.primary && std::find(group.listed.begin(), group.listed.end(),
                                                  found->second.name) != group.listed.end()) {
      groups.push_back(gid);
    }
  }
  return groups;
}

std::string Accounts::user_name(uid_t user) const {
  const auto found = users_.find(user);
  return found == users_.end() ? std::to_string(user) : found->second.name;
}

std::string Accounts::group_name(gid_t group) const {
  const auto found = groups_.find(group);
  return found == groups_.end() ? std::to_string(group) : found->second.name;
}

std::optional<uid_t> Accounts::uid_of(const std::string& name) const {
  for (const auto& [uid, user] : users_) {
    if (user.name == name) return uid;
  }
  return std::nullopt;
}

}  // namespace host::posix
