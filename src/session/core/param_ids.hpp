// The server parameter ids the program sends or treats specially.
#pragma once

#include <cstdint>

namespace session::param {

// The ids are constants so that some can be template arguments: identity and file_command are
// instantiated once per id. This one is asked with a Bool and answered with a Binary list of ids.
inline constexpr std::uint32_t QueryParametersUID = 1010001;
inline constexpr std::uint32_t QueryDbDownload = 1010006;
// Read with a zero Byte through identity, as are QuerySerial, QueryServerVersion and
// QueryLicenseId.
inline constexpr std::uint32_t QueryDbMd5 = 1010007;
inline constexpr std::uint32_t QueryDbMaxSize = 1010008;
// Sent with the path text through file_op, as are QueryFolderCreate and QueryFileDelete.
inline constexpr std::uint32_t QueryFolderDelete = 1010010;
inline constexpr std::uint32_t QueryFolderCreate = 1010011;
inline constexpr std::uint32_t QueryFileDelete = 1010012;
inline constexpr std::uint32_t QueryFileCreate = 1010013;
inline constexpr std::uint32_t QueryFileWrite = 1010014;
inline constexpr std::uint32_t QueryFileMd5 = 1010015;
inline constexpr std::uint32_t QueryDbChange = 1010016;
inline constexpr std::uint32_t QuerySerial = 1010017;
inline constexpr std::uint32_t HeartbeatTimestamp = 1010021;
inline constexpr std::uint32_t DownloadData = 1010022;
inline constexpr std::uint32_t QueryShell = 1010024;
inline constexpr std::uint32_t QueryMessage = 1010025;
inline constexpr std::uint32_t QueryServerVersion = 1010028;
inline constexpr std::uint32_t QueryBusDebug = 1010030;
inline constexpr std::uint32_t QueryLicenseId = 1010032;
// Its written value is a Binary holding a built QuantumEnvelope, not the bare payload.
inline constexpr std::uint32_t QueryQuantum = 1010033;

}  // namespace session::param
