// The commit and branch the tree was configured from ("unknown" outside a git work tree), which
// the version option prints.
#pragma once

namespace vlt::zeu::common::app1 {

extern const char* const kBuildCommit;
extern const char* const kBuildBranch;

}  // namespace vlt::zeu::common::app1
