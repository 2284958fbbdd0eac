// Variables in a request body: "{{name}}" is replaced at send time by the value of the
// variable of that name (a profile's, or one given with `send --var`).
//
// A name is one or more letters, digits, '_', '-' or '.', with blanks allowed around it
// inside the braces ("{{ password }}"). Anything else between "{{" and "}}" is not a
// variable and stays as it is, as does a "{{" that no "}}" closes. A value put inside a
// JSON string literal ("password":"{{password}}") is escaped as JSON ('"', '\' and control
// characters), so it cannot end the string; elsewhere it goes in as it is.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/reporter.h"

namespace morvane {

struct Variable {
    std::string name;
    std::string value;
    bool secret = false;  // marked secret; a secret-sounding name is secret anyway
    bool operator==(const Variable&) const = default;
};

// Whether a name alone makes a variable secret: it contains "password", "secret" or
// "token", in any case.
bool IsSecretName(std::string_view name);

// Whether `variable` is secret: marked so, or by its name.
inline bool IsSecret(const Variable& variable) {
    return variable.secret || IsSecretName(variable.name);
}

// Whether `name` can be used as a variable name (see above; no blanks).
bool IsVariableName(std::string_view name);

// `base` with `overrides` laid over it: a variable of the same name takes the override's
// value (and stays secret if either says so); others are added at the end.
std::vector<Variable> MergeVariables(std::vector<Variable> base,
                                     const std::vector<Variable>& overrides);

// A "{{name}}" that no variable answers.
struct UnknownVariable {
    std::string name;
    std::size_t offset = 0;  // of its "{{" in the body, in bytes
    std::size_t line = 1;    // 1-based
    std::size_t column = 1;  // 1-based, in bytes
    bool operator==(const UnknownVariable&) const = default;
};

struct Substitution {
    std::string text;  // the body with every variable replaced (the body as it was on error)
    // The values of the secret variables that were used, each once, none empty: what the
    // records show masked.
    std::vector<std::string> secretValues;
    // The first unknown variable; when set, nothing should be sent.
    std::optional<UnknownVariable> unknown;
    // Where the first "{{" without a closing "}}" starts (it is left as it is).
    std::optional<std::size_t> unclosedOffset;
};

// Replaces every "{{name}}" in `body`. The first variable of a name answers it.
Substitution SubstituteVariables(std::string_view body, const std::vector<Variable>& variables);

// The names used in `body`, each once, in order of first use.
std::vector<std::string> VariablesUsed(std::string_view body);

// One sentence for the user about an unknown variable, in the user's language.
std::string DescribeUnknownVariable(const UnknownVariable& unknown, const Reporter& reporter);

// Parses "name=value" (`send --var`); none when there is no '=' or the name is not a
// variable name.
std::optional<Variable> ParseVariableAssignment(std::string_view text);

}  // namespace morvane
