/*
 * Turns the option tables of the compress and history commands into a manual page and into
 * completion scripts for bash, zsh and fish, returned as strings. Each generator fetches the
 * tables through compress_docs and history_docs, drops positional entries where options are
 * wanted, and splits an entry's names with option_spellings. An option added to a table therefore
 * reaches the four outputs without a change here. Help text passes through the quoting of its
 * target format (roff, zsh_description or fish_quoted) before it is joined to the surrounding
 * syntax.
 */
#include "docs.h"

#include <string_view>
#include <vector>

#include "compare_command.h"
#include "history_command.h"
#include "options.h"

namespace crunchwell {

namespace {

// The parser adds these two to every command.
const OptionDoc help_doc{"-h,--help", "", "Print this help message and exit"};
const OptionDoc version_doc{"-V,--version", "", "Display program version information and exit"};

// Builds a fresh list on each call, with the help and version entries ahead of the table's own.
std::vector<OptionDoc> compress_docs() {
    std::vector<OptionDoc> docs = docs_of(compress_option_table());
    docs.insert(docs.begin(), {help_doc, version_doc});
    return docs;
}

// Gets the help entry but not the version one, unlike the compress list.
std::vector<OptionDoc> history_docs() {
    std::vector<OptionDoc> docs = history_option_docs();
    docs.insert(docs.begin(), help_doc);
    return docs;
}

// Entries whose names do not start with a dash are positional arguments: the manual page lists
// them under DESCRIPTION, and the option lists and completions leave them out.
bool is_option(const OptionDoc& doc) {
    return doc.names.starts_with('-');
}

// Scans left to right and does not look again at text it has put in. `from` must not be empty: an
// empty match would leave `at` where it is, and the loop would not end.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    for (std::size_t at = 0;;) {
        const std::size_t found = text.find(from, at);
        // With no further match `found` is npos, and substr cuts the oversized length down to the
        // rest of the text.
        out.append(text.substr(at, found - at));
        if (found == std::string_view::npos) break;
        out.append(to);
        at = found + from.size();
    }
    return out;
}

// Text for a roff body line: backslashes and hyphens escaped, and a leading
// control character made harmless.
std::string roff(std::string_view text) {
    // Backslashes go first, or the ones added for hyphens would be escaped again: a\b-c becomes
    // a\eb-c, then a\eb\-c.
    std::string out = replace_all(replace_all(text, "\\", "\\e"), "-", "\\-");
    if (out.starts_with('.') || out.starts_with('\'')) out.insert(0, "\\&");
    return out;
}

// The help's first sentence, for the one-line descriptions of completions.
std::string_view summary(std::string_view help) {
    // The full stop is dropped with what follows it: "Sets the limit. Default 5." gives "Sets the
    // limit". Without a full stop and space, `end` is npos and the whole help is kept.
    const std::size_t end = help.find(". ");
    return help.substr(0, end);
}

std::string man_options(const std::vector<OptionDoc>& docs) {
    std::string out;
    for (const OptionDoc& doc : docs) {
        if (!is_option(doc)) continue;
        // .TP takes the next line as the tag and what follows as the indented body, so all
        // spellings and the value name must share one line and the help must start a new one.
        out += ".TP\n";
        std::string line;
        for (std::string_view name : option_spellings(doc.names)) {
            if (!line.empty()) line += ", ";
            line += "\\fB" + roff(name) + "\\fR";
        }
        if (!doc.value_name.empty()) line += " \\fI" + roff(doc.value_name) + "\\fR";
        out += line + "\n" + roff(doc.help) + "\n";
    }
    return out;
}

} // namespace

std::string manual_page() {
    std::string out;
    out += ".TH CRUNCHWELL 1 \"\" \"" + std::string(program_name) + " " + program_version +
           "\" \"User Commands\"\n";
    out += ".SH NAME\ncrunchwell \\- " + roff(compress_description) + "\n";
    out += ".SH SYNOPSIS\n.B crunchwell\n[\\fIOPTIONS\\fR] [\\fIPATHS\\fR...]\n.br\n"
           ".B crunchwell history\n[\\fIOPTIONS\\fR]\n.br\n"
           ".B crunchwell compare\n[\\fB--json\\fR] \\fIREFERENCE\\fR \\fICANDIDATE\\fR\n";
    out += ".SH DESCRIPTION\n";
    for (const OptionDoc& doc : compress_docs()) {
        if (!is_option(doc)) out += ".TP\n.I " + roff(doc.names) + "\n" + roff(doc.help) + "\n";
    }
    out += ".SH OPTIONS\n" + man_options(compress_docs());
    out += ".SH HISTORY COMMAND\n.B crunchwell history\n[\\fIOPTIONS\\fR]\n.PP\n" +
           roff(history_description) + ".\n" + man_options(history_docs());
    out += ".SH COMPARE COMMAND\n.B crunchwell compare\n[\\fB--json\\fR] \\fIREFERENCE\\fR "
           "\\fICANDIDATE\\fR\n.PP\n" +
           roff(compare_description) + "\n";
    out += ".SH EXIT STATUS\n";
    std::string_view footer = compress_footer;
    // Blank lines in the footer become .PP requests: "A\n\nB" gives A, .PP, B. Each paragraph goes
    // through roff on its own, so a leading dot or quote is guarded in every one; the last has no
    // blank line after it and is added below the loop.
    for (std::size_t at; (at = footer.find("\n\n")) != std::string_view::npos;) {
        out += roff(footer.substr(0, at)) + "\n.PP\n";
        footer.remove_prefix(at + 2);
    }
    out += roff(footer) + "\n";
    return out;
}

namespace {

// Joins the spellings with spaces, the form in which compgen -W takes its word list.
std::string words_of(const std::vector<OptionDoc>& docs, bool values_only) {
    std::string out;
    for (const OptionDoc& doc : docs) {
        if (!is_option(doc) || (values_only && doc.value_name.empty())) continue;
        for (std::string_view name : option_spellings(doc.names)) {
            if (!out.empty()) out += ' ';
            out += name;
        }
    }
    return out;
}

// The case arms that complete an option's value.
std::string bash_value_cases(const std::vector<OptionDoc>& docs, std::string_view command) {
    std::string out;
    for (const OptionDoc& doc : docs) {
        if (!is_option(doc) || doc.value_name.empty()) continue;
        std::string patterns;
        for (std::string_view name : option_spellings(doc.names)) {
            if (!patterns.empty()) patterns += '|';
            // The command is part of the pattern, so the same option can complete differently
            // under compress and history. Spellings -o and --out give compress:-o|compress:--out.
            patterns += std::string(command) + ":" + std::string(name);
        }
        std::string action;
        switch (doc.hint) {
        case ValueHint::File:
            action = "COMPREPLY=($(compgen -f -- \"$cur\"))";
            break;
        case ValueHint::Folder:
            action = "COMPREPLY=($(compgen -d -- \"$cur\"))";
            break;
        case ValueHint::Choice:
            // The choices are pasted unescaped between double quotes, so they must be
            // space-separated words without quotes, dollar signs or backticks.
            action = "COMPREPLY=($(compgen -W \"" + std::string(doc.choices) + "\" -- \"$cur\"))";
            break;
        default:
            action = "COMPREPLY=()";
            break;
        }
        // The return ends the shell function here, so that the option names and files offered
        // after the case do not replace the value's own candidates.
        out += "        " + patterns + ") " + action + "; return ;;\n";
    }
    return out;
}

} // namespace

std::string bash_completion() {
    std::string out;
    // The command counts as history only once the cursor is past the first argument. While that
    // word is still being typed it is completed as compress, which is where the word history is
    // offered.
    out += "# bash completion for crunchwell\n"
           "_crunchwell() {\n"
           "    local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
           "    local prev=\"\"\n"
           "    ((COMP_CWORD > 0)) && prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
           "    local command=compress\n"
           "    ((COMP_CWORD > 1)) && [[ \"${COMP_WORDS[1]}\" == history ]] && command=history\n"
           "    case \"$command:$prev\" in\n";
    out += bash_value_cases(compress_docs(), "compress");
    out += bash_value_cases(history_docs(), "history");
    out += "    esac\n"
           "    if [[ \"$cur\" == -* ]]; then\n"
           "        if [[ $command == history ]]; then\n"
           "            COMPREPLY=($(compgen -W \"" +
           words_of(history_docs(), false) +
           "\" -- \"$cur\"))\n"
           "        else\n"
           "            COMPREPLY=($(compgen -W \"" +
           words_of(compress_docs(), false) +
           "\" -- \"$cur\"))\n"
           "        fi\n"
           "    elif [[ $command == compress ]]; then\n"
           "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
           "        ((COMP_CWORD == 1)) && COMPREPLY+=($(compgen -W history -- \"$cur\"))\n"
           "    else\n"
           "        COMPREPLY=()\n"
           "    fi\n"
           "}\n"
           "complete -o filenames -o bashdefault -F _crunchwell crunchwell\n";
    return out;
}

namespace {

// Text inside a single-quoted zsh word and inside an _arguments [...] part.
std::string zsh_description(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\'') {
            // A single-quoted word cannot hold a quote, so this closes it, adds an escaped quote
            // and reopens it. With the escapes below, it's [a:b] becomes it'\''s \[a\:b\].
            out += "'\\''";
        } else if (c == '[' || c == ']' || c == '\\' || c == ':') {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out;
}

std::string zsh_specs(const std::vector<OptionDoc>& docs) {
    std::string out;
    for (const OptionDoc& doc : docs) {
        if (!is_option(doc)) continue;
        const std::vector<std::string_view> names = option_spellings(doc.names);
        const bool value = !doc.value_name.empty();
        std::string spec = "    ";
        std::string spelled;
        for (std::string_view name : names) {
            if (!spelled.empty()) spelled += ',';
            spelled += std::string(name);
            // A short option's value may be attached; a long one's may follow "=".
            if (value) spelled += name.starts_with("--") ? "=" : "+";
        }
        const std::string exclusion = replace_all(doc.names, ",", " ");
        // The braces stay outside the quotes so that zsh expands them into one spec per spelling,
        // and the list in parentheses stops the other spelling from being offered once one is
        // used. For -j and --jobs with value N and no hint: '(-j
        // --jobs)'{-j+,--jobs=}'[Threads]:N: '. Braces around a single name would not expand,
        // hence the plain form.
        if (names.size() > 1) {
            spec.append("'(").append(exclusion).append(")'{").append(spelled).append("}'");
        } else {
            spec.append("'").append(spelled);
        }
        spec.append("[").append(zsh_description(summary(doc.help))).append("]");
        if (value) {
            spec.append(":").append(zsh_description(doc.value_name)).append(":");
            switch (doc.hint) {
            case ValueHint::File:
                spec += "_files";
                break;
            case ValueHint::Folder:
                spec += "_files -/";
                break;
            case ValueHint::Choice:
                spec.append("(").append(doc.choices).append(")");
                break;
            default:
                // A lone space as the action makes _arguments show the value's name without
                // offering matches.
                spec += " ";
                break;
            }
        }
        // Every spec ends in a line continuation, so the caller must follow the list with more of
        // the same command: "&& return" for history, the path spec for compress.
        out += spec + "' \\\n";
    }
    return out;
}

} // namespace

std::string zsh_completion() {
    // For history, the second word is removed and CURRENT lowered to match, so _arguments sees a
    // plain command line: with `crunchwell history -x` and CURRENT 3, it gets `crunchwell -x` and
    // CURRENT 2. The return 1 after it keeps a history line without matches from falling through
    // to the compress options.
    std::string out = "#compdef crunchwell\n"
                      "_crunchwell() {\n"
                      "  if (( CURRENT > 2 )) && [[ ${words[2]} == history ]]; then\n"
                      "    words=(${words[1,1]} ${words[3,-1]})\n"
                      "    (( CURRENT-- ))\n"
                      "    _arguments -s -S \\\n";
    out += zsh_specs(history_docs());
    out += "    && return\n"
           "    return 1\n"
           "  fi\n"
           "  if (( CURRENT == 2 )) && [[ $PREFIX != -* ]]; then\n"
           "    _alternative 'commands:command:((history\\:\"" +
           zsh_description(history_description) +
           "\"))' 'files:path:_files' && return\n"
           "  fi\n"
           "  _arguments -s -S \\\n";
    out += zsh_specs(compress_docs());
    out += "    '*:path:_files'\n"
           "}\n"
           "_crunchwell \"$@\"\n";
    return out;
}

namespace {

std::string fish_quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        // Inside fish single quotes, the quote and the backslash are the characters that need a
        // backslash: it's becomes 'it\'s'.
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

std::string fish_lines(const std::vector<OptionDoc>& docs, std::string_view condition) {
    std::string out;
    for (const OptionDoc& doc : docs) {
        if (!is_option(doc)) continue;
        std::string line = "complete -c crunchwell -n " + fish_quoted(condition);
        for (std::string_view name : option_spellings(doc.names)) {
            // fish wants names without their dashes: --jobs becomes -l jobs, and -j becomes -s j.
            line += name.starts_with("--") ? " -l " + std::string(name.substr(2))
                                           : " -s " + std::string(name.substr(1));
        }
        if (!doc.value_name.empty()) {
            // -r makes the value required and -F offers files for it; -x requires a value and
            // turns file names off, so the folder and choice cases supply their own candidates
            // with -a.
            switch (doc.hint) {
            case ValueHint::File:
                line += " -r -F";
                break;
            case ValueHint::Folder:
                line += " -x -a '(__fish_complete_directories)'";
                break;
            case ValueHint::Choice:
                line += " -x -a " + fish_quoted(doc.choices);
                break;
            default:
                line += " -x";
                break;
            }
        }
        out += line + " -d " + fish_quoted(summary(doc.help)) + "\n";
    }
    return out;
}

} // namespace

std::string fish_completion() {
    std::string out = "# fish completion for crunchwell\n";
    out += "complete -c crunchwell -n '__fish_use_subcommand' -a history -d " +
           fish_quoted(history_description) + "\n";
    // The two conditions are opposites, so the compress options disappear once history is on the
    // line and the history options appear.
    out += fish_lines(compress_docs(), "not __fish_seen_subcommand_from history");
    out += fish_lines(history_docs(), "__fish_seen_subcommand_from history");
    return out;
}

} // namespace crunchwell
