// Consistency checks over declared types, run by tests over a registry of roots: names and
// aliases unique, presence policies that fit their member type, and one type per schema name.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace ow::rl {

class TypeOps;

// Every problem found in the given types and all types they reach; empty when consistent.
std::vector<std::string> check_declarations(std::span<const TypeOps* const> roots);

}  // namespace ow::rl
