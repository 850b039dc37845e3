// Why a probe failed, read from the error text the agent puts after "解析失败: " in c4_result.
// The agent writes "lookup NAME on SERVER:53: CAUSE" when it asked the chosen name server,
// "lookup NAME: CAUSE" when it went through the system resolver, and "address NAME: no suitable
// address found" when the lookup ended without an address. The causes tell staff what to
// check: a server that does not answer is mended otherwise than one that answers wrongly.
#pragma once

#include <array>
#include <string_view>

namespace collector {

enum class FailureCause { None, Timeout, NoSuchName, ServerFailure, NoAddress, Socket, Other };

inline constexpr std::size_t kFailureCauses = 7;  // None included, in enum order

// The cause of a c4_result the verdict calls failed (None for one that holds answers). An empty
// text is NoAddress (the system resolver found the name without an address); a text that is
// neither answers nor a failure is Other.
FailureCause failureCauseOf(std::string_view c4Result);

// "" for None, then "timeout", "nxdomain", "servfail", "no_address", "socket", "other": the
// codes stored, exported and taken by the filters.
const char* causeCode(FailureCause cause);
// The Chinese words the pages show beside 失败 ("" for None).
const char* causeLabel(FailureCause cause);
// The cause a code names; None for "" or an unknown code (known: whether it was one).
FailureCause causeOfCode(std::string_view code, bool& known);

// The stored number (0 for None) and back; an unknown number reads Other.
inline int causeNumber(FailureCause cause) { return static_cast<int>(cause); }
FailureCause causeOfNumber(long long number);

}  // namespace collector
