#pragma once
// "profile-templates.json": version 1, at most 50 templates, every template checked on load and before write.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "presets/records.hpp"

namespace dovevid::presets {

inline constexpr std::string_view kTemplatesFileName = "profile-templates.json";
inline constexpr std::size_t kMaxTemplates = 50;

Result<std::vector<ProfileTemplate>> load_profile_templates(const std::filesystem::path& root);
// From the document's bytes (the loader after its read; the fuzz target).
Result<std::vector<ProfileTemplate>> parse_template_document(std::string_view bytes);
Status write_profile_templates(const std::filesystem::path& root, const std::vector<ProfileTemplate>& items);
Result<std::string> serialize_template_store(const std::vector<ProfileTemplate>& items);

Status validate_profile_template(const ProfileTemplate& item);
bool is_valid_template_color(std::string_view color);
Result<std::vector<std::string>> normalize_template_tags(const std::vector<std::string>& tags);
Status check_template_duplicates(const std::vector<ProfileTemplate>& items);
void sort_profile_templates(std::vector<ProfileTemplate>& items);
std::string join_lines(const std::vector<std::string>& lines);

}  // namespace dovevid::presets
