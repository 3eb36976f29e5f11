// Where the listing lies as a run sees it, for the loops that run the
// whole program over and over: so that every way the converted text can
// reach the listing's directory is taken.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/fake_system.h"
#include "support/listings.h"
#include "support/sandbox.h"

namespace veskor::testing {

// Every call of op refused with error, as by the filesystem itself.
struct Refusal {
  Op op;
  int error;
};

struct Layout {
  const char* what;
  std::string listing;  // the name the run is given
  std::string dir;      // the listing's directory from the current one, "" or ending in "/"
  std::vector<Refusal> refused;
};

// Hard links refused, of names and of open files alike, as on a
// filesystem that has none, or by a kernel that refuses a link of a file
// that is not ours to write.
inline const std::vector<Refusal> kNoHardLinks = {{Op::kLink, EPERM}, {Op::kLinkOpenFile, EPERM}};

// The current directory, the listing's own; another one on the same
// mount, where the open temporary file gets a second name beside the
// listing; and the same reached through a symbolic link of ours with links
// of open files refused, where a copy is made there from its handle.
inline std::vector<Layout> layouts() {
  return {
      {"listing here", "DIR1", "", {}},
      {"listing in another directory", "../area/DIR1", "../area/", {}},
      {"listing in another directory, open files not linked", "../via/DIR1", "../area/", {{Op::kLinkOpenFile, EPERM}}},
  };
}

// The listing, and an earlier backup, where the layout puts them.
inline void lay(const Sandbox& sandbox, const Layout& layout, const std::string& listing) {
  if (!layout.dir.empty()) {
    mkdir((sandbox.root() + "/area").c_str(), 0755);
    std::error_code ignored;
    std::filesystem::create_directory_symlink("area", sandbox.root() + "/via", ignored);
  }
  writeFile(layout.dir + "DIR1", listing);
  writeFile(layout.dir + "DIR1.BAK", kEarlierBackup);
}

inline void refuse(FakeSystem& fake, const std::vector<Refusal>& refused) {
  for (const Refusal& refusal : refused) fake.failCall(refusal.op, 1, refusal.error, true);
}

inline bool isTempName(const std::string& name) { return name.starts_with("TMP") && name.ends_with(".$$$"); }

// True when both names are one file.
inline bool sameFile(const std::string& first, const std::string& second) {
  struct stat a;
  struct stat b;
  return stat(first.c_str(), &a) == 0 && stat(second.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when text names name as a message gives a name: after a space,
// and before a comma, a colon, a space, BEL or the line's end.
inline bool names(const std::string& text, const std::string& name) {
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    if ((at == 0 || text[at - 1] == ' ') &&
        (end == text.size() || std::string(",: \a\r\n").find(text[end]) != std::string::npos)) {
      return true;
    }
  }
  return false;
}

// The temporary files, in the current directory and the listing's, that
// neither the console nor standard error names: a run leaves none.
inline std::vector<std::string> unnamedTemps(const Layout& layout, const std::string& out, const std::string& err) {
  std::vector<std::string> unnamed;
  for (const std::string& dir : {std::string(), layout.dir}) {
    for (const std::string& name : namesIn(dir)) {
      if (isTempName(name) && !names(out, dir + name) && !names(err, dir + name)) unnamed.push_back(dir + name);
    }
    if (layout.dir.empty()) break;
  }
  return unnamed;
}

// What a message says is left where: ("previous text", "DIR1.BAK") and
// the like, in the order said.
inline std::vector<std::pair<std::string, std::string>> placesSaid(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> places;
  for (const std::string what : {"previous text", "earlier backup", "converted text", "second name of"}) {
    const std::string mark = ", " + what + (what == "second name of" ? " " : " left in ");
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
      std::size_t from = at + mark.size();
      if (what == "second name of") from = text.find(" left in ", from) + 9;
      const std::size_t end = text.find_first_of(",\a\n", from);
      places.emplace_back(what, text.substr(from, end - from));
    }
  }
  return places;
}

// Nothing but the listing, its backup and temporary files, in the
// current directory and the listing's.
inline std::vector<std::string> strayNames(const Layout& layout) {
  std::vector<std::string> stray;
  for (const std::string& dir : {std::string(), layout.dir}) {
    for (const std::string& name : namesIn(dir)) {
      const bool ours = isTempName(name) || (dir == layout.dir && (name == "DIR1" || name == "DIR1.BAK"));
      if (!ours) stray.push_back(dir + name);
    }
  }
  return stray;
}

}  // namespace veskor::testing
