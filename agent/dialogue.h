// The console dialogue's texts and the values the run derives from more than one probe.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces.h"
#include "report.h"

namespace netcheck {

inline constexpr std::string_view kBanner =
    "=====================================\n"
    "    网络环境连通性与 DNS 自检工具\n"
    "=====================================\n";
inline constexpr std::string_view kPrompt = "请输入您的学校名称 (按回车确认): ";
inline constexpr std::string_view kCollecting = "正在收集网络信息，请稍候...\n";
inline constexpr std::string_view kUnknownSchool = "未知学校";

// One line from input (up to and including the first newline, or to the end of input), with
// white space trimmed from both ends. Read errors keep what was read.
std::string readSchoolName(std::FILE* in);

// Every record's name servers, in record order, each non-empty text once.
std::vector<std::string> mergeNameServers(const std::vector<InterfaceDetails>& records);

// The first name server of the first record named like the outbound interface that has one.
std::string chooseProbeServer(const std::vector<InterfaceDetails>& records,
                              std::string_view outboundIF);

// The summary printed before submission, from the empty line to "正在上报至服务器...".
std::string formatSummary(const ClientData& report, const std::vector<InterfaceDetails>& records,
                          std::string_view testDomain);

}  // namespace netcheck
