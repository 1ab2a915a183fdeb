#pragma once
// The update plan: what `comprobar` answers and `aplicar` takes back.
#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "manifest/manifest.hpp"

namespace quorvin_lib::updater {

// The plan's downloads, in plan order. Each is a full entry, but one that
// the manifest lists too is held as its position there: a first install
// plans every file, and half a million entries twice over would double what
// the check and `aplicar` hold. The list reads like a list of entries; it
// resolves positions through the manifest's files it is bound to (the plan
// holding it keeps it bound to its own manifest).
class PlannedFiles {
public:
    using value_type = manifest::ManifestFile;
    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = manifest::ManifestFile;
        using difference_type = std::ptrdiff_t;
        using pointer = const manifest::ManifestFile*;
        using reference = const manifest::ManifestFile&;
        const_iterator() = default;
        const_iterator(const PlannedFiles* list, std::size_t at) : list_(list), at_(at) {}
        reference operator*() const { return (*list_)[at_]; }
        pointer operator->() const { return &(*list_)[at_]; }
        const_iterator& operator++() { return ++at_, *this; }
        const_iterator operator++(int) { auto was = *this; ++at_; return was; }
        const_iterator& operator--() { return --at_, *this; }
        const_iterator& operator+=(difference_type d) { return at_ += static_cast<std::size_t>(d), *this; }
        const_iterator operator+(difference_type d) const { auto c = *this; return c += d; }
        difference_type operator-(const const_iterator& o) const {
            return static_cast<difference_type>(at_) - static_cast<difference_type>(o.at_);
        }
        reference operator[](difference_type d) const { return *(*this + d); }
        bool operator==(const const_iterator& o) const { return at_ == o.at_; }
        auto operator<=>(const const_iterator& o) const { return at_ <=> o.at_; }

    private:
        const PlannedFiles* list_ = nullptr;
        std::size_t at_ = 0;
    };
    using iterator = const_iterator;

    PlannedFiles() = default;
    // Entries of their own, none shared.
    PlannedFiles(std::vector<manifest::ManifestFile> own);  // NOLINT(google-explicit-constructor)
    PlannedFiles(std::initializer_list<manifest::ManifestFile> own)
        : PlannedFiles(std::vector<manifest::ManifestFile>(own)) {}

    std::size_t size() const { return at_.size(); }
    bool empty() const { return at_.empty(); }
    const manifest::ManifestFile& operator[](std::size_t i) const {
        const std::uint32_t a = at_[i];
        return a & OWN ? own_[a & ~OWN] : (*manifest_files_)[a];
    }
    const manifest::ManifestFile& back() const { return (*this)[size() - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

    // The manifest's entry at `position` (of the files this list is bound to).
    void push_shared(std::size_t position) { at_.push_back(static_cast<std::uint32_t>(position)); }
    void push_back(manifest::ManifestFile own);
    // `entry` as read back from a plan: shared when it is the bound files'
    // next entry from the last one shared on (the order the check plans in),
    // held as its own otherwise, and from then on.
    void push_read(manifest::ManifestFile&& entry);
    void reserve(std::size_t n) { at_.reserve(n); }

    // The files that shared positions name; the plan binds its own.
    void bind(const std::vector<manifest::ManifestFile>* files) { manifest_files_ = files; }

    bool operator==(const PlannedFiles& other) const {
        return size() == other.size() && std::equal(begin(), end(), other.begin());
    }

private:
    // A plan's entries fit 32 bits by far: the call body's bound holds
    // a few million at most.
    static constexpr std::uint32_t OWN = std::uint32_t{1} << 31;
    std::vector<std::uint32_t> at_;  // a position in the manifest's files, or OWN | one in own_
    std::vector<manifest::ManifestFile> own_;
    const std::vector<manifest::ManifestFile>* manifest_files_ = nullptr;
    std::size_t read_from_ = 0;    // where push_read looks for the next shared entry
    bool read_shares_ = true;      // false once an entry read was not found there
};

struct UpdatePlan {
    manifest::ClientManifest manifest;
    PlannedFiles to_download;
    std::uint64_t up_to_date = 0;
    std::uint64_t total_bytes = 0;

    UpdatePlan() { to_download.bind(&manifest.files); }
    UpdatePlan(manifest::ClientManifest m, PlannedFiles d, std::uint64_t up, std::uint64_t total)
        : manifest(std::move(m)), to_download(std::move(d)), up_to_date(up), total_bytes(total) {
        to_download.bind(&manifest.files);
    }
    // A copy or a move keeps the downloads bound to its own manifest.
    UpdatePlan(const UpdatePlan& o) : UpdatePlan(o.manifest, o.to_download, o.up_to_date, o.total_bytes) {}
    UpdatePlan(UpdatePlan&& o) noexcept
        : UpdatePlan(std::move(o.manifest), std::move(o.to_download), o.up_to_date, o.total_bytes) {}
    UpdatePlan& operator=(UpdatePlan o) noexcept {
        manifest = std::move(o.manifest);
        to_download = std::move(o.to_download);
        to_download.bind(&manifest.files);
        up_to_date = o.up_to_date;
        total_bytes = o.total_bytes;
        return *this;
    }

    bool operator==(const UpdatePlan&) const = default;
};

std::expected<UpdatePlan, json::Error> read_plan(const json::Node& node);
std::expected<UpdatePlan, json::Error> read_plan_value(const nlohmann::json& value);
std::expected<UpdatePlan, json::Error> read_plan(std::string_view text);
// The two readers read_plan(text) is made of: the short reader of the form
// to_compact writes (whitespace allowed between tokens; nothing for any other
// text, which then goes to the strict reader), and the strict reader.
std::optional<UpdatePlan> read_plan_own_form(std::string_view text);
std::expected<UpdatePlan, json::Error> read_plan_strict(std::string_view text);

// One compact object, members in declaration order.
std::string to_compact(const UpdatePlan& plan);

}  // namespace quorvin_lib::updater
