// The files the server serves as they are, embedded in the program at build
// time: the dashboard's page, its script and style, and the charting library
// (uPlot, installed with npm from package-lock.json), so the page needs
// nothing beyond the server; and the HTTP API's OpenAPI document.
#ifndef JOULEBRAKE_WEB_ASSETS_H
#define JOULEBRAKE_WEB_ASSETS_H

#include <cstddef>
#include <span>
#include <string_view>

namespace jb::web {

struct Asset {
    std::string_view path;          // "/", "/dashboard.js", ..., "/api/openapi.json"
    std::string_view content_type;  // text types and JSON are UTF-8
    std::string_view content;
};

std::span<const Asset> assets();
// The fleet page's own files (joulebrake fleet), beside the ones it shares above.
std::span<const Asset> fleet_assets();

}  // namespace jb::web

#endif
