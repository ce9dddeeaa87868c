// The manual page and shell completions written at build time: complete
// against the parsers, and loadable by man, bash, zsh and fish.
#include <CLI/CLI.hpp>

#include <set>

#include "e2e/e2e_util.h"
#include "history_command.h"
#include "options.h"
#include "support/pty.h"

namespace crunchwell {
namespace {

namespace fs = std::filesystem;
using e2e::read_file;
using e2e::RunOptions;
using e2e::RunResult;

const fs::path docs_dir = CRUNCHWELL_DOCS_DIR;

// The words of a text, where a word is made of letters, digits, "-" and "_".
std::set<std::string> words_of(std::string text) {
    std::set<std::string> words;
    std::string word;
    // The added space ends the last word, which would otherwise still be in the buffer when the
    // loop stops and be lost.
    for (const char c : text + " ") {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
            word += c;
        } else if (!word.empty()) {
            words.insert(word);
            word.clear();
        }
    }
    return words;
}

// Replaces matches from left to right. The search resumes after the inserted text, so a
// replacement that contains the pattern is not matched again. The pattern must not be empty, since
// an empty one matches at every position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Each generated file as the words an option shows up as in it.
std::set<std::string> manual_words() {
    std::string text = read_file(docs_dir / "crunchwell.1");
    // Font switches become spaces because the backslash alone separates words: in \fB\-\-quiet the
    // letters fB would otherwise stick to the front of the option. After this step and the next,
    // \fB\-\-dry\-run\fR reads as the single word --dry-run.
    for (const char* font : {"\\fB", "\\fI", "\\fR"}) text = replace_all(text, font, " ");
    return words_of(replace_all(text, "\\-", "-"));
}

std::set<std::string> fish_words() {
    // "-s q" and "-l quiet" are the fish spellings of -q and --quiet.
    std::string text = read_file(docs_dir / "crunchwell.fish");
    // The pattern's own spaces limit the match to a flag standing alone, and the replacement drops
    // the trailing one so that the dash joins the name: " -s q -l quiet" becomes " -q -l quiet"
    // here and " -q --quiet" in the next step.
    text = replace_all(text, " -s ", " -");
    return words_of(replace_all(text, " -l ", " --"));
}

// Builds the real parser and asks it for its names without parsing anything, so an option added
// there is demanded of the documents with no list to update here. The settings object is declared
// before the app and so outlives it.
std::vector<std::string> compress_parser_names() {
    Cli cli;
    CLI::App app;
    build_compress_parser(app, cli);
    return parser_option_names(app);
}

std::vector<std::string> history_parser_names() {
    HistoryCli cli;
    CLI::App app;
    build_history_parser(app, cli);
    return parser_option_names(app);
}

TEST(Docs, EveryParserOptionIsInTheManualAndEachCompletion) {
    const std::pair<std::string, std::set<std::string>> files[] = {
        {"crunchwell.1", manual_words()},
        {"crunchwell.bash", words_of(read_file(docs_dir / "crunchwell.bash"))},
        {"_crunchwell", words_of(read_file(docs_dir / "_crunchwell"))},
        {"crunchwell.fish", fish_words()},
    };
    std::vector<std::string> names = compress_parser_names();
    // Guards against an empty or nearly empty list, with which the loops below would pass while
    // checking next to nothing.
    ASSERT_GT(names.size(), 20u);
    const std::vector<std::string> history = history_parser_names();
    names.insert(names.end(), history.begin(), history.end());
    for (const auto& [file, words] : files) {
        // Names are compared as whole words, so --period is not satisfied by a longer word that
        // merely begins with it.
        for (const std::string& name : names) {
            EXPECT_TRUE(words.contains(name)) << name << " is missing from " << file;
        }
    }
    // The history command has its own section of the manual.
    EXPECT_NE(read_file(docs_dir / "crunchwell.1").find(".SH HISTORY COMMAND"), std::string::npos);
}

// Lets env find the tool named by the first argument on the PATH. The options are a copy, so
// setting the program does not touch the caller's.
RunResult run_tool(const std::vector<std::string>& args, RunOptions options = {}) {
    options.program = "/usr/bin/env";
    return e2e::run(args, options);
}

// The name is pasted unquoted into a shell command, so it must be a plain word.
bool have(const std::string& tool) {
    return run_tool({"sh", "-c", "command -v " + tool}).status == 0;
}

TEST(Docs, ManualRendersWithoutWarnings) {
    if (!have("man")) GTEST_SKIP() << "man is not installed";
    RunOptions options;
    options.cwd = docs_dir;
    // A fixed width keeps line breaks, and so the phrases looked for below, independent of the
    // terminal; cat as the pager means nothing waits for a key.
    options.env = {{"MANWIDTH", "80"}, {"LC_ALL", "C.UTF-8"}, {"MANPAGER", "cat"}};
    // The slash in ./crunchwell.1 makes man open that file instead of looking up an installed page
    // by name. Formatting warnings arrive on stderr, so it has to be empty as well as the status
    // zero.
    const RunResult r = run_tool({"man", "--warnings", "-P", "cat", "./crunchwell.1"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const char* text :
         {"NAME", "crunchwell - Native image compression for Linux", "--dry-run", "-q, --quiet",
          "--convert-quality Q", "HISTORY COMMAND", "--period PERIOD", "EXIT STATUS"}) {
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    }
}

// What each shell must offer after these words.
struct CompletionCase {
    // The whole command line, whose last word is the unfinished one. It is pasted into shell
    // scripts, inside single quotes for fish, so it must hold no quotes or other characters
    // special to a shell.
    std::string typed;
    std::string offered;
};
const std::vector<CompletionCase> completion_cases = {
    {"crunchwell --dry", "--dry-run"},
    {"crunchwell --files-fr", "--files-from"},
    {"crunchwell --effort m", "max"},
    {"crunchwell --metadata keep-co", "keep-copyright"},
    {"crunchwell hist", "history"},
    {"crunchwell history --per", "--period"},
    {"crunchwell history --period y", "year"},
};

TEST(Docs, BashCompletionOffersTheOptions) {
    if (!have("bash")) GTEST_SKIP() << "bash is not installed";
    // The script fills in the variables bash itself would set, calls the completion function and
    // prints one candidate per line. For "crunchwell --effort m" the array has three words, so
    // COMP_CWORD is 2. Status 3 marks a completion file that failed to load.
    for (const CompletionCase& c : completion_cases) {
        // The words as bash splits the line, the last one being completed.
        const std::string script = "source '" + (docs_dir / "crunchwell.bash").string() +
                                   "' || exit 3\n"
                                   "COMP_WORDS=(" +
                                   c.typed +
                                   "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                                   "_crunchwell; printf '%s\\n' \"${COMPREPLY[@]}\"\n";
        // The user's startup files are kept out so that they can neither print anything nor define
        // completions of their own.
        const RunResult r = run_tool({"bash", "--norc", "--noprofile", "-c", script});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // The newlines on both sides demand a whole line, so a longer candidate containing the
        // word does not count; the one put in front lets the first line match too.
        EXPECT_NE(("\n" + r.out).find("\n" + c.offered + "\n"), std::string::npos)
            << c.typed << " offered:\n"
            << r.out;
    }
}

TEST(Docs, FishCompletionOffersTheOptions) {
    if (!have("fish")) GTEST_SKIP() << "fish is not installed";
    for (const CompletionCase& c : completion_cases) {
        // fish answers complete -C by printing the candidates for the given line, so no completion
        // variables need setting up.
        const std::string script = "source '" + (docs_dir / "crunchwell.fish").string() +
                                   "'; or exit 3\ncomplete -C '" + c.typed + "'\n";
        const RunResult r = run_tool({"fish", "--no-config", "-c", script});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // fish puts a tab and a description after a candidate, so the tab ends the match here and
        // an offer without a description fails.
        EXPECT_NE(("\n" + r.out).find("\n" + c.offered + "\t"), std::string::npos)
            << c.typed << " offered:\n"
            << r.out;
    }
}

// zsh completes only in an interactive shell, so it runs on a terminal and the
// test types a tab and reads the completed line back.
TEST(Docs, ZshCompletionOffersTheOptions) {
    if (!have("zsh")) GTEST_SKIP() << "zsh is not installed";
    e2e::TempDir home;
    // A private startup file gives every run the same shell. The fpath entry must come before
    // compinit, which scans those folders for completions. With -u it asks no question about
    // folder ownership, which would stall the test, and with -D it writes no dump file. The fixed
    // prompt tells the test when the shell is ready for input.
    e2e::write_file(home / ".zshrc", "fpath=('" + docs_dir.string() +
                                         "' $fpath)\n"
                                         "autoload -Uz compinit && compinit -u -D\n"
                                         "PS1='ready> '\n");
    for (const CompletionCase& c : completion_cases) {
        test::PtyOptions options;
        options.env = {{"ZDOTDIR", home.path().string()}, {"TERM", "dumb"}};
        test::PtyProcess zsh({"zsh", "-i"}, options);
        ASSERT_TRUE(zsh.started());
        ASSERT_TRUE(zsh.wait_for("ready> ", std::chrono::seconds(20))) << zsh.drawn();
        // Only what is drawn after this point counts. The echo of the typed text cannot satisfy
        // the wait, since no line in the table already contains its own offer: "--dry" is echoed,
        // but "--dry-run" has to come from the completion.
        const std::size_t typed_at = zsh.drawn().size();
        zsh.type(c.typed + "\t");
        EXPECT_TRUE(zsh.wait_for(c.offered, std::chrono::seconds(20), typed_at))
            << c.typed << " drew:\n"
            << zsh.drawn().substr(typed_at);
        // The literal is split because a hex escape takes every hex digit that follows, and the
        // "e" of "exit" would become part of it.
        zsh.type("\x15"
                 "exit\n"); // clears the line first
        zsh.finish(std::chrono::seconds(20));
    }
}

// `cmake --install` puts the program, the manual and each completion where
// man and the shells look for them under the prefix.
TEST(Docs, InstallPlacesTheManualAndCompletions) {
    if (!have("cmake")) GTEST_SKIP() << "cmake is not installed";
    e2e::TempDir prefix;
    // The documents' folder is passed as the build tree to install from, so it has to be the one
    // CMake generated its install script in.
    const RunResult r =
        run_tool({"cmake", "--install", docs_dir.string(), "--prefix", prefix.path().string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::pair<const char*, const char*> placed[] = {
        {"share/man/man1/crunchwell.1", "crunchwell.1"},
        {"share/bash-completion/completions/crunchwell", "crunchwell.bash"},
        {"share/zsh/site-functions/_crunchwell", "_crunchwell"},
        {"share/fish/vendor_completions.d/crunchwell.fish", "crunchwell.fish"},
    };
    for (const auto& [installed, built] : placed) {
        // Comparing contents, not just presence, catches a file installed under another one's
        // name.
        EXPECT_EQ(read_file(prefix / installed), read_file(docs_dir / built)) << installed;
    }
    EXPECT_TRUE(fs::exists(prefix / "bin/crunchwell"));
}

} // namespace
} // namespace crunchwell
