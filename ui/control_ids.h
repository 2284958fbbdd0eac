// Numeric ids of the main dialog's classic controls. A control that has one is read and
// set through it with the dialog layer's text, check, list and enable operations (the
// window, the label table and the tests alike), which keep the exact text set, the
// sorted lists and the silent selections; its typed member in MainControls is for
// connecting it and for what those operations do not cover.
#pragma once

namespace morvane {

inline constexpr int IDD_ABOUTBOX = 100;
inline constexpr int IDS_ABOUTBOX = 101;
inline constexpr int IDD_MAIN_DIALOG = 102;
inline constexpr int IDR_MAINFRAME = 128;
inline constexpr int IDM_ABOUTBOX = 0x0010;

inline constexpr int IDC_LISTEN_PORT = 1000;
inline constexpr int IDC_START_SERVER = 1001;
inline constexpr int IDC_STOP_SERVER = 1002;
inline constexpr int IDC_CLEAR_RECORDS = 1003;
inline constexpr int IDC_SAVE_RECORDS = 1004;
inline constexpr int IDC_RECORDS = 1005;
inline constexpr int IDC_REQUEST_BODY = 1007;
inline constexpr int IDC_API_REQUEST_LABEL = 1008;
inline constexpr int IDC_API_REQUEST = 1009;
inline constexpr int IDC_HTTP = 1010;
inline constexpr int IDC_HTTPS = 1011;
inline constexpr int IDC_DEST_ADDRESS = 1013;
inline constexpr int IDC_DEST_PORT = 1014;
inline constexpr int IDC_SEND_REQUEST = 1015;
inline constexpr int IDC_DEST_ADDRESS_LABEL = 1016;
inline constexpr int IDC_DEST_PORT_LABEL = 1017;
inline constexpr int IDC_VERSION = 1020;
inline constexpr int IDC_LANGUAGE = 1021;
inline constexpr int IDC_LISTEN_PORT_LABEL = 1022;
inline constexpr int IDC_VERSION_LABEL = 1023;
inline constexpr int IDC_LANGUAGE_LABEL = 1024;

}  // namespace morvane
