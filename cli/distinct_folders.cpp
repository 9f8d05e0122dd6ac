/*
 * Compares operands by device and inode, as recorded in each checked operand, so two spellings of
 * one folder count as equal.
 */
#include "distinct_folders.h"

#include <set>
#include <utility>

namespace dirsentry_cli {

std::vector<CheckedOperand> distinct_folders(const std::vector<CheckedOperand> &operands) {
  std::set<std::pair<dev_t, ino_t>> seen;
  std::vector<CheckedOperand> kept;
  for (const CheckedOperand &operand : operands)
    if (seen.insert({operand.device, operand.inode}).second) kept.push_back(operand);
  return kept;
}

}  // namespace dirsentry_cli
