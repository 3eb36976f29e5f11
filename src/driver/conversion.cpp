// The run, top to bottom as the operator sees it.
//
//   options     --help, --version, --, and what is refused
//   a listing   the plan, the construction, the pass and the replacement
//   the run     every listing named, in order, each as its own run
#include "driver/conversion.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "driver/replace.h"
#include "listing/listing_rules.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/system.h"
#include "updater/update_file.h"

namespace veskor {

using platform::console;

namespace {

constexpr char kUsage[] = "Usage: veskor [--] LISTING...\n";
constexpr char kHelp[] =
    "Lowercases the file descriptions of PCBoard DIR listings in place, each\n"
    "listing's previous contents kept beside it as its .BAK backup.\n"
    "\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n"
    "  --         end of the options: every argument after it is a listing\n"
    "\n"
    "Options may stand anywhere before --. A listing whose name begins with -\n"
    "is named as ./-NAME or after --; - alone is a listing named \"-\". The\n"
    "status is 0 when every listing was converted, otherwise that of the first\n"
    "that was not. See veskor(1).\n";

// The help or the version on standard output, and the end of the run:
// status 0 once it is written, else 1 with the reason on standard error,
// since that text is all the run was asked for (veskor --help >/dev/full).
[[noreturn]] void answer(std::initializer_list<const char*> texts) {
  for (const char* text : texts) {
    if (!platform::writeHandle(platform::kStandardOutput, text, std::strlen(text))) {
      platform::writeAsIs(platform::kStandardError, "veskor: write error: ");
      platform::writeAsIs(platform::kStandardError, platform::errorText());
      platform::writeAsIs(platform::kStandardError, "\n");
      platform::exitProcess(1);
    }
  }
  platform::exitProcess(0);
}

// How one listing's run ended.
struct ListingRun {
  int status = 0;
  bool aborted = false;  // ESC during a wait: no further listing is touched
};

// The pass over a constructed updater and the replacement. Whatever fails
// leaves no temporary file behind, unless the message says that the
// converted text is left in it; so does a run that changes nothing.
int convertAndReplace(UpdateFile& listing, ReplacePlan& plan) {
  if (listing.status() != 0) {
    listing.removeTemp();
    return listing.status();
  }
  listing.reportFlushes();
  console() << "\r\nStart - Reading in " << listing.sourceName() << "  (" << static_cast<long>(listing.sourceLength())
            << " Bytes)\n";
  const bool lowered = runPass(listing);
  // A listing cut short by a read error must never take its own place.
  if (listing.status() == 0 && listing.readFailed()) {
    console() << "\r\nError encountered reading " << listing.sourceName() << "\a\n";
    platform::reportWhy(listing.sourceName(), {"reading: ", platform::errorText()});
    listing.removeTemp();
    return 1;
  }
  // Access onto the file that will take the listing's name (a copy beside
  // the listing gets it when it is made), and before the sync, so that it
  // is on disk with the text.
  if ((plan.arrival != Arrival::kCopied && !listing.copyAccessToTemp()) || !listing.flushToDisk()) {
    listing.removeTemp();
    return listing.status();
  }
  console() << "\r\nPROCESS COMPLETE!";
  const ConvertedText text{listing.sourceHandle(),
                           listing.sourceStatus(),
                           listing.tempHandle(),
                           listing.tempName(),
                           listing.tempStatus(),
                           [&listing] { listing.closeSource(); },
                           lowered};
  const Replaced replaced = replaceListing(plan, text);
  if ((replaced.status != 0 && !replaced.textLeft) || replaced.unchanged) listing.removeTemp();
  return replaced.status;
}

// Where a listing's backup lies: its directory and its name there.
struct BackupName {
  std::uint64_t device;
  std::uint64_t directory;
  std::string name;
  std::string listing;  // the listing it belongs to, as named
};

// One listing, as if it were the run's only one: the memory line, the
// plan, the construction, the pass and the replacement. backups holds the
// backup names of the listings before it: one of those is refused, since
// converting it would replace another listing's backup.
ListingRun convertListing(const char* name, std::vector<BackupName>& backups) {
  platform::resetRunState();
  entrySeen = 0;
  console() << "\r\nMemory Available " << static_cast<unsigned>(platform::freeMemory()) << "\r\n";
  ReplacePlan plan;
  ListingRun run;
  run.status = planReplacement(name, &plan);
  if (run.status != 0) return run;
  platform::FileStatus directory;
  if (platform::statusOf(plan.listing.dir, &directory)) {
    for (const BackupName& earlier : backups) {
      if (earlier.device == directory.device && earlier.directory == directory.identity &&
          earlier.name == plan.backup) {
        console() << "\r\nError encountered: " << name << " would share its backup " << plan.listing.shown
                  << plan.backup << " with " << earlier.listing.c_str() << "\a\n";
        closePlan(&plan);
        run.status = 1;
        return run;
      }
    }
    backups.push_back({directory.device, directory.identity, plan.backup, name});
  }
  {
    // Both files stay open, and the listing locked, until the replacement
    // is over.
    UpdateFile listing(name, plan.listing, plan.tempDir);
    run.status = convertAndReplace(listing, plan);
    run.aborted = listing.aborted();
  }
  closePlan(&plan);
  return run;
}

}  // namespace

bool runPass(UpdateFile& listing) {
  std::int16_t entryFlag = 0;
  platform::Console& echo = console();
  // The echo of a line comes before the report of a flush that its append
  // causes.
  const auto finish = [&](bool entry) {
    if (entry) echo.writeLine(listing.line());
    listing.writeLine();
  };
  // Until a letter has been lowercased, each line is held to what it was;
  // from then on the text is known not to be the listing's bytes.
  bool lowered = false;
  while (!lowered && listing.readLine()) {
    const platform::PaddedLine line = listing.line();
    char before[UpdateFile::kLineSize];
    std::memcpy(before, line.data(), line.length());
    const bool entry = convertLine(line, entryFlag);
    lowered = std::memcmp(before, line.data(), line.length()) != 0;
    finish(entry);
  }
  while (listing.readLine()) finish(convertLine(listing.line(), entryFlag));
  return lowered;
}

void runConversion(int argc, char** argv) {
  platform::system().prepareStandardStreams();
  // The options, wherever they stand before "--", all of them before any
  // listing is touched; every other argument names a listing.
  std::vector<const char*> listings;
  bool optionsOver = false;
  for (int at = 1; at < argc; ++at) {
    const char* argument = argv[at];
    if (optionsOver || argument[0] != '-' || argument[1] == '\0') {
      listings.push_back(argument);
    } else if (std::strcmp(argument, "--") == 0) {
      optionsOver = true;
    } else if (std::strcmp(argument, "--help") == 0) {
      answer({kUsage, kHelp});
    } else if (std::strcmp(argument, "--version") == 0) {
      answer({"veskor " VESKOR_VERSION "\n"});
    } else {
      platform::writeAsIs(platform::kStandardError, "veskor: unknown option ");
      platform::writeAsIs(platform::kStandardError, argument);
      platform::writeAsIs(platform::kStandardError, "\n");
      platform::writeAsIs(platform::kStandardError, kUsage);
      platform::exitProcess(1);
    }
  }
  if (listings.empty()) {
    console() << "\r\nUsage: VESKOR filename Ver " VESKOR_VERSION_SHORT "\r\n";
    console() << "\r\nPurpose: Converts PCBoards DIR file description text to lowercase\r\n";
    platform::exitProcess(1);
  }
  // Every listing named, in order; one that fails does not stop the rest,
  // but ESC during a wait does.
  std::vector<BackupName> backups;
  int status = 0;
  for (const char* listing : listings) {
    const ListingRun run = convertListing(listing, backups);
    if (status == 0) status = run.status;
    if (run.aborted) break;
  }
  platform::exitProcess(status);
}

}  // namespace veskor
