// The manual page and the shell completions, written from the option tables
// that the parsers are built from.
#pragma once

#include <string>

namespace crunchwell {

// crunchwell.1 in man(7) markup, the history command included.
std::string manual_page();
// For bash-completion's completions folder (file name "crunchwell").
std::string bash_completion();
// For a folder on zsh's $fpath (file name "_crunchwell").
std::string zsh_completion();
// For fish's completions folder (file name "crunchwell.fish").
std::string fish_completion();

} // namespace crunchwell
