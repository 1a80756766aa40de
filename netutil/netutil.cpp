#include "netutil/netutil.h"

#include <nlohmann/json.hpp>

#include "netutil/command.h"
#include "netutil/key_value.h"
#include "netutil/netmask.h"
#include "netutil/route_metrics.h"

namespace brenlo {
namespace {

using nlohmann::json;

json readJson(const std::vector<std::string>& command) {
    return json::parse(runCommand(command));
}

// The member `key` of `row`, or nullptr when it is absent or null. A null row
// has no members; a row that is no object gets the library's own type error
// for a keyed lookup (305).
const json* member(const json& row, const char* key) {
    if (row.is_null()) return nullptr;
    if (!row.is_object()) static_cast<void>(row[key]);  // throws
    auto found = row.find(key);
    if (found == row.end() || found->is_null()) return nullptr;
    return &*found;
}

void readText(const json& row, const char* key, std::string& field) {
    if (const json* value = member(row, key)) field = value->get<std::string>();
}

void readFlag(const json& row, const char* key, bool& field) {
    if (const json* value = member(row, key)) field = value->get<bool>();
}

void readInterface(const json& interface, Adapter& adapter) {
    readText(interface, "ifname", adapter.name);
    if (const json* state = member(interface, "operstate")) adapter.up = *state == "UP";
    readText(interface, "address", adapter.mac_address);

    const json* entries = member(interface, "addr_info");
    if (entries == nullptr) return;
    for (const json& entry : *entries) {
        const json* family = member(entry, "family");
        if (family == nullptr || *family != "inet") continue;
        readText(entry, "local", adapter.ip_address);
        if (const json* length = member(entry, "prefixlen")) adapter.netmask = netmaskFrom(*length);
        readText(entry, "broadcast", adapter.broadcast);
        adapter.dhcp = false;
        readFlag(entry, "dynamic", adapter.dhcp);
    }
}

void readGateway(Adapter& adapter) {
    json routes = readJson({"ip", "-j", "route", "show", "default"});
    for (const json& route : routes) {
        const json* device = member(route, "dev");
        if (device != nullptr && *device == adapter.name) readText(route, "gateway", adapter.gateway);
    }
}

void readDeviceDetails(Adapter& adapter) {
    // The name goes to nmcli as one argument, whatever it holds.
    auto details = parseKeyValues(runCommand({"nmcli", "device", "show", adapter.name}));
    if (auto found = details.find("GENERAL.TYPE"); found != details.end()) adapter.type = found->second;
    if (auto found = details.find("IP4.DNS[1]"); found != details.end()) adapter.dns.push_back(found->second);
    if (auto found = details.find("GENERAL.CONNECTION"); found != details.end()) {
        adapter.description = found->second;
    }
}

void readPriority(Adapter& adapter) {
    auto metrics = readRouteMetrics(runCommand({"ip", "route"}));
    auto found = metrics.find(adapter.name);
    adapter.priority = found == metrics.end() ? -1 : found->second;
}

}  // namespace

std::vector<Adapter> NetUtil::getAllAdapters() const {
    std::vector<Adapter> adapters;
    json interfaces = readJson({"ip", "-j", "addr"});
    // Iteration also takes a listing that is no array: null gives nothing, an
    // object its member values, any other value itself.
    for (const json& interface : interfaces) {
        Adapter adapter;
        readInterface(interface, adapter);
        readGateway(adapter);
        readDeviceDetails(adapter);
        readPriority(adapter);
        adapters.push_back(std::move(adapter));
    }
    return adapters;
}

}  // namespace brenlo
