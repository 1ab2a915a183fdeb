#include "updater/plan.hpp"

#include <array>

#include "json/write.hpp"

namespace quorvin_lib::updater {

using json::Node;
using Json = nlohmann::json;

namespace {

constexpr std::array<std::string_view, 4> plan_fields = {"manifest", "to_download", "up_to_date", "total_bytes"};

std::expected<void, json::Error> plan_field(UpdatePlan& p, std::size_t index, const Node& n) {
    switch (index) {
        case 0: {
            auto m = manifest::read_manifest(n);
            if (!m) return std::unexpected(m.error());
            p.manifest = std::move(*m);
            return {};
        }
        case 1: {
            auto files = manifest::read_files(n);
            if (!files) return std::unexpected(files.error());
            for (auto& f : *files) p.to_download.push_read(std::move(f));
            return {};
        }
        default: {
            auto v = n.whole_number();
            if (!v) return std::unexpected(v.error());
            (index == 2 ? p.up_to_date : p.total_bytes) = *v;
            return {};
        }
    }
}

// The downloads as the short reader reads them, each entry into the same
// record, which keeps its texts' room from one entry to the next: only an
// entry that is not the manifest's own takes memory of its own.
bool read_own_downloads(json::OwnForm& in, PlannedFiles& out) {
    if (!in.take('[')) return false;
    if (in.take(']')) return true;
    manifest::ManifestFile f;
    do {
        if (!manifest::read_own_form(in, f)) return false;
        out.push_read(std::move(f));
    } while (in.take(','));
    return in.take(']');
}

}  // namespace

PlannedFiles::PlannedFiles(std::vector<manifest::ManifestFile> own) {
    at_.reserve(own.size());
    for (auto& f : own) push_back(std::move(f));
}

void PlannedFiles::push_back(manifest::ManifestFile own) {
    own_.push_back(std::move(own));
    at_.push_back(OWN | static_cast<std::uint32_t>(own_.size() - 1));
}

void PlannedFiles::push_read(manifest::ManifestFile&& entry) {
    if (read_shares_ && manifest_files_) {
        const auto& files = *manifest_files_;
        for (std::size_t j = read_from_; j < files.size(); ++j) {
            if (files[j] == entry) {
                push_shared(j);
                read_from_ = j + 1;
                return;
            }
        }
        // Not in the manifest's order: looked for no more, so that a plan in
        // another order costs one pass over the manifest, not one per entry.
        read_shares_ = false;
    }
    push_back(std::move(entry));
}

std::expected<UpdatePlan, json::Error> read_plan(const Node& n) {
    UpdatePlan p;
    const Json& v = n.value();
    if (v.is_array()) {
        if (v.size() != 4) {
            return std::unexpected(
                n.fail("expected struct UpdatePlan with 4 elements, found an array of " + std::to_string(v.size())));
        }
        for (std::size_t i = 0; i < 4; ++i) {
            auto done = plan_field(p, i, n.element(i, v[i]));
            if (!done) return std::unexpected(done.error());
        }
        return p;
    }
    if (!v.is_object()) return std::unexpected(n.fail("expected struct UpdatePlan, found " + json::describe(v)));
    auto seen = json::read_fields(n, plan_fields, [&](std::size_t i, const Node& f) { return plan_field(p, i, f); });
    if (!seen) return std::unexpected(seen.error());
    if (auto all = json::require_fields(n, plan_fields, *seen); !all) return std::unexpected(all.error());
    return p;
}

std::expected<UpdatePlan, json::Error> read_plan_value(const Json& value) { return read_plan(Node(value, nullptr)); }

std::optional<UpdatePlan> read_plan_own_form(std::string_view text) {
    json::OwnForm in(text);
    UpdatePlan p;
    if (in.take('{') && in.key("manifest") && manifest::read_own_form(in, p.manifest) && in.take(',') &&
        in.key("to_download") && read_own_downloads(in, p.to_download) && in.take(',') &&
        in.key("up_to_date") && in.whole(p.up_to_date) && in.take(',') && in.key("total_bytes") &&
        in.whole(p.total_bytes) && in.take('}') && in.at_end()) {
        return p;
    }
    return std::nullopt;
}

std::expected<UpdatePlan, json::Error> read_plan_strict(std::string_view text) {
    return json::read_text(text, [](const Node& n) { return read_plan(n); });
}

std::expected<UpdatePlan, json::Error> read_plan(std::string_view text) {
    if (auto own = read_plan_own_form(text)) return std::move(*own);
    return read_plan_strict(text);
}

std::string to_compact(const UpdatePlan& plan) {
    using namespace std::string_view_literals;
    std::string out;
    // Written at once into room for all of it: a first install's plan of half
    // a million files is near 190 MB. The slack leaves room for a caller
    // that wraps it in a call's reply.
    std::size_t downloads = plan.to_download.empty() ? 2 : 1 + plan.to_download.size();
    for (const auto& f : plan.to_download) downloads += manifest::compact_size(f);
    out.reserve(100 + manifest::compact_size(plan.manifest) + downloads + 64);
    out.append(R"({"manifest":)"sv);
    manifest::write_compact(out, plan.manifest);
    out.append(R"(,"to_download":)"sv);
    out += '[';
    for (std::size_t i = 0; i < plan.to_download.size(); ++i) {
        if (i) out += ',';
        manifest::write_compact(out, plan.to_download[i]);
    }
    out += ']';
    out.append(R"(,"up_to_date":)"sv);
    json::write_number(out, plan.up_to_date);
    out.append(R"(,"total_bytes":)"sv);
    json::write_number(out, plan.total_bytes);
    out += '}';
    return out;
}

}  // namespace quorvin_lib::updater
