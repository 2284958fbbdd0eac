#include "ui/language.h"

#include "ui/control_ids.h"

namespace morvane {

// Every colon here is the full-width colon U+FF1A.
const std::array<LabelText, 11> kLabelTable = {{
    {IDC_START_SERVER, "打开服务器", "Start the Server"},
    {IDC_LISTEN_PORT_LABEL, "监听端口 ：", "Monitor Port ："},
    {IDC_STOP_SERVER, "关闭服务器", "Stop the Server"},
    {IDC_CLEAR_RECORDS, "清除记录", "Clear Records"},
    {IDC_DEST_ADDRESS_LABEL, "目标地址 ：", "Destination Address ："},
    {IDC_DEST_PORT_LABEL, "端口 ：", "Port ："},
    {IDC_SEND_REQUEST, "发送请求", "Send Request"},
    {IDC_VERSION_LABEL, "版本号 ：", "Version："},
    {IDC_API_REQUEST_LABEL, " API 请求：", "API Request："},
    {IDC_LANGUAGE_LABEL, "语言 ：", "Language："},
    {IDC_SAVE_RECORDS, "保存记录", "Save Records"},
}};

}  // namespace morvane
