#include "templates/request_templates.h"

namespace morvane {

std::vector<RequestTemplate> g_requestTemplates;

std::optional<RequestTemplate> ParseTemplateLine(std::string_view) { return std::nullopt; }
std::vector<RequestTemplate> ParseRequestTemplates(std::string_view) { return {}; }
LoadResult LoadRequestTemplates(const std::string&) { return LoadResult::CannotOpen; }
const RequestTemplate* FindRequestTemplate(std::string_view name) {
    for (const auto& t : g_requestTemplates) {
        if (t.name == name) return &t;
    }
    return nullptr;
}

}  // namespace morvane
