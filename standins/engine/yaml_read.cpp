#include "standins/engine/yaml_read.h"

#include <libfyaml.h>

#include <cstdlib>
#include <memory>
#include <regex>

#include <fmt/format.h>

namespace velmoran::standin {

namespace {

using Json = nlohmann::ordered_json;

Json plain_scalar(const std::string& s) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    static const std::regex dec("[-+]?[0-9]+");
    static const std::regex hex("0x[0-9a-fA-F]+");
    static const std::regex oct("0o[0-7]+");
    static const std::regex flt("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
    errno = 0;
    if (std::regex_match(s, dec)) {
        const long long v = std::strtoll(s.c_str(), nullptr, 10);
        if (errno == 0) return v;
    }
    if (std::regex_match(s, hex)) return std::strtoll(s.c_str() + 2, nullptr, 16);
    if (std::regex_match(s, oct)) return std::strtoll(s.c_str() + 2, nullptr, 8);
    if (std::regex_match(s, flt)) return std::strtod(s.c_str(), nullptr);
    return s;
}

Json convert(fy_node* node) {
    if (node == nullptr) return nullptr;
    switch (fy_node_get_type(node)) {
    case FYNT_SCALAR: {
        std::size_t len = 0;
        const char* p = fy_node_get_scalar(node, &len);
        std::string s(p != nullptr ? p : "", len);
        std::size_t tag_len = 0;
        const char* tag = fy_node_get_tag(node, &tag_len);
        if (tag != nullptr && std::string_view(tag, tag_len).ends_with("str")) return s;
        if (fy_node_get_style(node) != FYNS_PLAIN) return s;
        return plain_scalar(s);
    }
    case FYNT_SEQUENCE: {
        Json out = Json::array();
        void* it = nullptr;
        while (fy_node* item = fy_node_sequence_iterate(node, &it)) out.push_back(convert(item));
        return out;
    }
    case FYNT_MAPPING: {
        Json out = Json::object();
        void* it = nullptr;
        while (fy_node_pair* pair = fy_node_mapping_iterate(node, &it)) {
            const Json key = convert(fy_node_pair_key(pair));
            const std::string k = key.is_string() ? key.get<std::string>() : key.is_null() ? "" : key.dump();
            out[k] = convert(fy_node_pair_value(pair));
        }
        return out;
    }
    }
    return nullptr;
}

}  // namespace

std::expected<nlohmann::ordered_json, std::string> read_yaml(std::string_view text) {
    fy_diag_cfg dcfg;
    fy_diag_cfg_default(&dcfg);
    dcfg.fp = nullptr;
    dcfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
    std::unique_ptr<fy_diag, decltype(&fy_diag_destroy)> diag(fy_diag_create(&dcfg), &fy_diag_destroy);
    if (!diag) return std::unexpected(std::string("yaml: out of memory"));
    fy_diag_set_collect_errors(diag.get(), true);
    fy_parse_cfg cfg{};
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_RESOLVE_DOCUMENT | FYPCF_DEFAULT_VERSION_1_2);
    cfg.diag = diag.get();
    std::unique_ptr<fy_document, decltype(&fy_document_destroy)> doc(
        fy_document_build_from_string(&cfg, text.data(), text.size()), &fy_document_destroy);
    if (!doc) {
        void* it = nullptr;
        if (fy_diag_error* err = fy_diag_errors_iterate(diag.get(), &it)) {
            return std::unexpected(fmt::format("yaml: line {}: {}", err->line + 1, err->msg ? err->msg : "invalid YAML"));
        }
        return std::unexpected(std::string("yaml: invalid YAML"));
    }
    return convert(fy_document_root(doc.get()));
}

}  // namespace velmoran::standin
