<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>Core</name>
    <message>
        <source>Name lookup for &quot;%1&quot; timed out after %2 s. Check this computer&apos;s DNS settings, or enter the PBX&apos;s IP address.</source>
        <translation>解析名称“%1”在 %2 秒后超时。请检查本机的 DNS 设置，或输入 PBX 的 IP 地址。</translation>
    </message>
    <message>
        <source>Name lookup for &quot;%1&quot; failed: %2. Check this computer&apos;s DNS settings, or enter the PBX&apos;s IP address.</source>
        <translation>解析名称“%1”失败：%2。请检查本机的 DNS 设置，或输入 PBX 的 IP 地址。</translation>
    </message>
    <message>
        <source>Name not found: &quot;%1&quot; does not resolve to an IPv4 address. Check the destination address, or enter the PBX&apos;s IP address.</source>
        <translation>找不到名称：“%1”无法解析为 IPv4 地址。请检查目标地址，或输入 PBX 的 IP 地址。</translation>
    </message>
    <message>
        <source>No connection to %1 within %2 s: nothing answered. Check the address, and that no firewall drops the connection.</source>
        <translation>%2 秒内未能连接到 %1：没有任何应答。请检查地址，并确认没有防火墙丢弃该连接。</translation>
    </message>
    <message>
        <source>Connection refused: nothing accepts connections on %1. Check the port, and that the PBX&apos;s API service is on.</source>
        <translation>连接被拒绝：%1 上没有程序接受连接。请检查端口，并确认 PBX 的 API 服务已开启。</translation>
    </message>
    <message>
        <source>Cannot connect to %1: %2. Check the address and this computer&apos;s network.</source>
        <translation>无法连接到 %1：%2。请检查地址和本机的网络。</translation>
    </message>
    <message>
        <source>TLS could not be set up: the CA file &quot;%1&quot; cannot be read or holds no PEM certificate. Check the CA file (--cacert or the profile&apos;s).</source>
        <translation>无法建立 TLS：CA 文件“%1”无法读取或不含 PEM 证书。请检查 CA 文件（--cacert 或配置档案中的设置）。</translation>
    </message>
    <message>
        <source>TLS could not be set up: the client certificate &quot;%1&quot; cannot be read as PEM. Check the certificate file (--cert or the profile&apos;s).</source>
        <translation>无法建立 TLS：客户端证书“%1”无法按 PEM 读取。请检查证书文件（--cert 或配置档案中的设置）。</translation>
    </message>
    <message>
        <source>TLS could not be set up: the client key &quot;%1&quot; cannot be read as PEM. Check the key file (--key or the profile&apos;s).</source>
        <translation>无法建立 TLS：客户端密钥“%1”无法按 PEM 读取。请检查密钥文件（--key 或配置档案中的设置）。</translation>
    </message>
    <message>
        <source>TLS could not be set up: the client key &quot;%1&quot; does not belong to the certificate &quot;%2&quot;. Give the key that was made with the certificate.</source>
        <translation>无法建立 TLS：客户端密钥“%1”与证书“%2”不匹配。请提供与该证书一同生成的密钥。</translation>
    </message>
    <message>
        <source>TLS could not be set up: the pinned fingerprint &quot;%1&quot; is not a SHA-256 fingerprint (64 hex digits). Copy the fingerprint again.</source>
        <translation>无法建立 TLS：固定的指纹“%1”不是 SHA-256 指纹（64 位十六进制数字）。请重新复制指纹。</translation>
    </message>
    <message>
        <source>TLS could not be set up. OpenSSL&apos;s report is on the console.</source>
        <translation>无法建立 TLS。OpenSSL 的报告在控制台上。</translation>
    </message>
    <message>
        <source>TLS: certificate not trusted (%1). Trust the PBX&apos;s CA with --cacert FILE or the profile&apos;s CA file, or pin this certificate: --pin-sha256 %2</source>
        <translation>TLS：证书不受信任（%1）。请用 --cacert 文件或配置档案中的 CA 文件信任 PBX 的 CA，或固定此证书：--pin-sha256 %2</translation>
    </message>
    <message>
        <source>TLS: certificate expired on %1. Renew the PBX&apos;s certificate, or check this computer&apos;s clock.</source>
        <translation>TLS：证书已于 %1 过期。请更新 PBX 的证书，或检查本机的时钟。</translation>
    </message>
    <message>
        <source>TLS: certificate not valid before %1. Check this computer&apos;s clock and the PBX&apos;s.</source>
        <translation>TLS：证书在 %1 之前无效。请检查本机和 PBX 的时钟。</translation>
    </message>
    <message>
        <source>TLS: certificate issued for another name (%1), not &quot;%2&quot;. Connect by a name the certificate holds, or pin this certificate: --pin-sha256 %3</source>
        <translation>TLS：证书颁发给其他名称（%1），而不是“%2”。请使用证书中包含的名称连接，或固定此证书：--pin-sha256 %3</translation>
    </message>
    <message>
        <source>TLS: certificate does not match the pinned one: pinned %1, presented %2. If the PBX&apos;s certificate was replaced on purpose, pin the new one.</source>
        <translation>TLS：证书与固定的证书不符：固定的是 %1，收到的是 %2。如果 PBX 的证书是有意更换的，请固定新证书。</translation>
    </message>
    <message>
        <source>TLS: handshake timed out after %1 s. Check that this port speaks HTTPS, or choose HTTP.</source>
        <translation>TLS：握手在 %1 秒后超时。请确认此端口使用 HTTPS，或选择 HTTP。</translation>
    </message>
    <message>
        <source>TLS: the PBX does not speak TLS on this port (%1). Choose HTTP, or the PBX&apos;s HTTPS port.</source>
        <translation>TLS：PBX 在此端口上不使用 TLS（%1）。请选择 HTTP，或 PBX 的 HTTPS 端口。</translation>
    </message>
    <message>
        <source>TLS: the PBX accepts no TLS version offered (%1; TLS 1.2 only). Allow TLS 1.3 with --tls-max 1.3 or in the profile.</source>
        <translation>TLS：PBX 不接受所提供的任何 TLS 版本（%1；仅 TLS 1.2）。请用 --tls-max 1.3 或在配置档案中允许 TLS 1.3。</translation>
    </message>
    <message>
        <source>TLS: the PBX accepts no TLS version offered (%1; TLS 1.2 and 1.3). The PBX needs a newer TLS setup.</source>
        <translation>TLS：PBX 不接受所提供的任何 TLS 版本（%1；TLS 1.2 和 1.3）。PBX 需要更新的 TLS 设置。</translation>
    </message>
    <message>
        <source>TLS: the PBX asks for a client certificate. Give one with --cert FILE --key FILE or in the profile.</source>
        <translation>TLS：PBX 要求客户端证书。请用 --cert 文件 --key 文件或在配置档案中提供。</translation>
    </message>
    <message>
        <source>TLS: the PBX refused the client certificate (%1). Check that the PBX trusts the certificate&apos;s issuer.</source>
        <translation>TLS：PBX 拒绝了客户端证书（%1）。请确认 PBX 信任该证书的颁发者。</translation>
    </message>
    <message>
        <source>TLS: the PBX closed the connection during the handshake. Check that this port speaks HTTPS, or choose HTTP.</source>
        <translation>TLS：PBX 在握手期间关闭了连接。请确认此端口使用 HTTPS，或选择 HTTP。</translation>
    </message>
    <message>
        <source>TLS: the handshake failed (%1). OpenSSL&apos;s report is on the console.</source>
        <translation>TLS：握手失败（%1）。OpenSSL 的报告在控制台上。</translation>
    </message>
    <message>
        <source>the PBX reset the connection</source>
        <translation>PBX 重置了连接</translation>
    </message>
    <message>
        <source>nothing more came within %1 s</source>
        <translation>%1 秒内没有再收到数据</translation>
    </message>
    <message>
        <source>the connection broke off</source>
        <translation>连接中断</translation>
    </message>
    <message>
        <source>the PBX closed the connection</source>
        <translation>PBX 关闭了连接</translation>
    </message>
    <message>
        <source>Answered without an HTTP status line · %1 ms · %2 bytes</source>
        <translation>已应答，但没有 HTTP 状态行 · %1 毫秒 · %2 字节</translation>
    </message>
    <message>
        <source>HTTP %1 · %2 ms · %3 bytes</source>
        <translation>HTTP %1 · %2 毫秒 · %3 字节</translation>
    </message>
    <message>
        <source>HTTP %1 %2 · %3 ms · %4 bytes</source>
        <translation>HTTP %1 %2 · %3 毫秒 · %4 字节</translation>
    </message>
    <message>
        <source>No answer within %1 s: the PBX took the request but did not reply. Check the request name and API version, and that this is the PBX&apos;s API port.</source>
        <translation>%1 秒内没有应答：PBX 收下了请求但没有回复。请检查请求名称和 API 版本，并确认这是 PBX 的 API 端口。</translation>
    </message>
    <message>
        <source>The PBX reset the connection without answering. Check the request name and API version, and HTTP or HTTPS.</source>
        <translation>PBX 未应答就重置了连接。请检查请求名称、API 版本以及 HTTP 或 HTTPS。</translation>
    </message>
    <message>
        <source>The connection to the PBX broke off before any answer. OpenSSL&apos;s report, if any, is on the console; try again.</source>
        <translation>与 PBX 的连接在应答之前中断。OpenSSL 的报告（如有）在控制台上；请重试。</translation>
    </message>
    <message>
        <source>The PBX closed the connection without answering. Check the request name and API version, and HTTP or HTTPS.</source>
        <translation>PBX 未应答就关闭了连接。请检查请求名称、API 版本以及 HTTP 或 HTTPS。</translation>
    </message>
    <message>
        <source>The reply began with a zero byte and is not shown · %1 ms · %2 bytes</source>
        <translation>回复以零字节开头，不予显示 · %1 毫秒 · %2 字节</translation>
    </message>
    <message>
        <source>Reply not readable as HTTP (%1) · %2 ms · %3 bytes</source>
        <translation>回复无法按 HTTP 读取（%1） · %2 毫秒 · %3 字节</translation>
    </message>
    <message>
        <source>Incomplete reply · %1 ms · %2 bytes: %3 before its end. Try again, and check the PBX if it keeps happening.</source>
        <translation>回复不完整 · %1 毫秒 · %2 字节：在结束前%3。请重试；若反复出现，请检查 PBX。</translation>
    </message>
    <message>
        <source>The request could not be sent (%1 of %2 bytes went out). Try again, and check the PBX if it keeps happening.</source>
        <translation>请求未能发出（%2 字节中发出了 %1 字节）。请重试；若反复出现，请检查 PBX。</translation>
    </message>
    <message>
        <source>Port %1 is already in use by another program.</source>
        <translation>端口 %1 已被其他程序占用。</translation>
    </message>
    <message>
        <source>Port %1 is below 1024, which only the administrator may open; choose 1024 or above.</source>
        <translation>端口 %1 低于 1024，只有管理员才能打开；请选择 1024 或以上的端口。</translation>
    </message>
    <message>
        <source>%1 is not an address of this computer.</source>
        <translation>%1 不是本机的地址。</translation>
    </message>
    <message>
        <source>Port %1: %2.</source>
        <translation>端口 %1：%2。</translation>
    </message>
    <message>
        <source>%1 is not an IPv4 or IPv6 address.</source>
        <translation>%1 不是 IPv4 或 IPv6 地址。</translation>
    </message>
    <message>
        <source>The server&apos;s certificate or key cannot be used.</source>
        <translation>服务器的证书或密钥无法使用。</translation>
    </message>
    <message>
        <source>TLS failed (%1); nothing read.</source>
        <translation>TLS 失败（%1）；未读取任何内容。</translation>
    </message>
    <message>
        <source>refused: a report that is not HTTP cannot carry the shared secret; nothing logged</source>
        <translation>已拒绝：非 HTTP 的上报无法携带共享密钥；未记录</translation>
    </message>
    <message>
        <source>refused with 401 Unauthorized: the report carries no shared secret; nothing logged</source>
        <translation>以 401 Unauthorized 拒绝：上报未携带共享密钥；未记录</translation>
    </message>
    <message>
        <source>refused with 401 Unauthorized: the report carries a wrong shared secret; nothing logged</source>
        <translation>以 401 Unauthorized 拒绝：上报携带的共享密钥错误；未记录</translation>
    </message>
    <message>
        <source>The request body uses the variable {{%1}} (line %2, column %3), which has no value, so nothing was sent.</source>
        <translation>请求内容使用了变量 {{%1}}（第 %2 行，第 %3 列），该变量没有值，因此未发送任何内容。</translation>
    </message>
    <message>
        <source>The file is not JSON.</source>
        <translation>该文件不是 JSON。</translation>
    </message>
    <message>
        <source>The file is not an HTTP Archive (HAR).</source>
        <translation>该文件不是 HTTP 存档（HAR）。</translation>
    </message>
    <message>
        <source>A value was expected here.</source>
        <translation>此处应为一个值。</translation>
    </message>
    <message>
        <source>A member name in double quotes was expected here.</source>
        <translation>此处应为双引号括起的成员名。</translation>
    </message>
    <message>
        <source>A colon was expected here.</source>
        <translation>此处应为冒号。</translation>
    </message>
    <message>
        <source>A comma or a closing brace was expected here.</source>
        <translation>此处应为逗号或右花括号。</translation>
    </message>
    <message>
        <source>A comma or a closing bracket was expected here.</source>
        <translation>此处应为逗号或右方括号。</translation>
    </message>
    <message>
        <source>Text follows the end of the JSON value.</source>
        <translation>JSON 值结束后还有文本。</translation>
    </message>
    <message>
        <source>The string is not closed.</source>
        <translation>字符串未闭合。</translation>
    </message>
    <message>
        <source>A control character must be escaped inside a string.</source>
        <translation>字符串中的控制字符必须转义。</translation>
    </message>
    <message>
        <source>Invalid escape in a string.</source>
        <translation>字符串中的转义无效。</translation>
    </message>
    <message>
        <source>Invalid UTF-8.</source>
        <translation>无效的 UTF-8。</translation>
    </message>
    <message>
        <source>Invalid number.</source>
        <translation>无效的数字。</translation>
    </message>
    <message>
        <source>Invalid literal.</source>
        <translation>无效的字面量。</translation>
    </message>
    <message>
        <source>The JSON is nested more than 1000 levels deep.</source>
        <translation>JSON 嵌套超过 1000 层。</translation>
    </message>
    <message>
        <source>No destination address was given. Enter the PBX&apos;s IP address or host name.</source>
        <translation>没有填写目标地址。请输入 PBX 的 IP 地址或主机名。</translation>
    </message>
    <message>
        <source>the sender closed before the end of the headers</source>
        <translation>发送方在头部结束前关闭了连接</translation>
    </message>
    <message>
        <source>the sender closed before the last chunk, after %1 body bytes</source>
        <translation>发送方在最后一个分块之前关闭了连接（已收到 %1 字节内容）</translation>
    </message>
    <message>
        <source>the sender closed after %1 of %2 body bytes</source>
        <translation>发送方在收到 %2 字节内容中的 %1 字节后关闭了连接</translation>
    </message>
    <message>
        <source>the request was not whole %1 after its first byte</source>
        <translation>请求在第一个字节之后 %1 仍不完整</translation>
    </message>
    <message>
        <source>the request line and headers exceed %1 bytes</source>
        <translation>请求行和头部超过 %1 字节</translation>
    </message>
    <message>
        <source>the body exceeds %1 bytes</source>
        <translation>内容超过 %1 字节</translation>
    </message>
    <message>
        <source>Server started. Start to monitor the port.</source>
        <translation>服务器已启动。开始监听端口。</translation>
    </message>
    <message>
        <source>Port monitoring stopped.</source>
        <translation>端口监听已停止。</translation>
    </message>
    <message>
        <source>the event log %1 cannot be written (%2)</source>
        <translation>无法写入事件日志 %1（%2）</translation>
    </message>
    <message>
        <source>Failed to start the server: no thread could be created.</source>
        <translation>启动服务器失败：无法创建线程。</translation>
    </message>
    <message>
        <source>Failed to bind the port.</source>
        <translation>绑定端口失败。</translation>
    </message>
    <message>
        <source>Failed to establish socket.</source>
        <translation>建立套接字失败。</translation>
    </message>
    <message>
        <source>Failed to monitor the port.</source>
        <translation>监听端口失败。</translation>
    </message>
    <message>
        <source>refused a report from %1 (not in the allowed senders)</source>
        <translation>拒绝了来自 %1 的上报（不在允许的发送方之列）</translation>
    </message>
    <message>
        <source>refused a connection from %1 (%2 at once from it already)</source>
        <translation>拒绝了来自 %1 的连接（它已同时有 %2 个连接）</translation>
    </message>
    <message>
        <source>Already left.</source>
        <translation>已离开。</translation>
    </message>
    <message>
        <source>report incomplete: %1; nothing logged</source>
        <translation>上报不完整：%1；未记录</translation>
    </message>
    <message>
        <source>refused with %1 %2: %3; nothing logged</source>
        <translation>以 %1 %2 拒绝：%3；未记录</translation>
    </message>
    <message>
        <source>not logged: %1; answered 503</source>
        <translation>未记录：%1；已应答 503</translation>
    </message>
    <message>
        <source>report cut at %1 bytes</source>
        <translation>上报在 %1 字节处截断</translation>
    </message>
    <message>
        <source>not logged: %1</source>
        <translation>未记录：%1</translation>
    </message>
    <message>
        <source>%1: %2 bytes sent after the first request were not read (one report per connection): not answered, not logged.</source>
        <translation>%1：第一个请求之后发送的 %2 字节未被读取（每个连接一条上报）：未应答，未记录。</translation>
    </message>
    <message>
        <source>the TLS handshake was not finished in time; nothing read.</source>
        <translation>TLS 握手未在时限内完成；未读取任何内容。</translation>
    </message>
    <message>
        <source>The import was cancelled.</source>
        <translation>导入已取消。</translation>
    </message>
    <message>
        <source>The PBX sent more than %1 interim (1xx) responses and no final one · %2 ms · %3 bytes</source>
        <translation>PBX 发送了超过 %1 个临时（1xx）响应，却没有最终响应 · %2 毫秒 · %3 字节</translation>
    </message>
    <message>
        <source>the body holds no JSON object</source>
        <translation>内容中没有 JSON 对象</translation>
    </message>
    <message>
        <source>the JSON object at offset %1 does not close</source>
        <translation>偏移 %1 处的 JSON 对象没有闭合</translation>
    </message>
    <message>
        <source>the body holds a zero byte at offset %1</source>
        <translation>内容在偏移 %1 处含有零字节</translation>
    </message>
    <message>
        <source>the body holds something other than JSON objects at offset %1</source>
        <translation>内容在偏移 %1 处含有 JSON 对象以外的内容</translation>
    </message>
    <message>
        <source>the array at offset %1 does not close</source>
        <translation>偏移 %1 处的数组没有闭合</translation>
    </message>
    <message>
        <source>malformed request line</source>
        <translation>请求行格式错误</translation>
    </message>
    <message>
        <source>a zero byte came inside its JSON object</source>
        <translation>其 JSON 对象中出现了零字节</translation>
    </message>
    <message>
        <source>its JSON object had not closed %1 after its first byte</source>
        <translation>在第一个字节之后 %1 其 JSON 对象仍未闭合</translation>
    </message>
    <message>
        <source>the sender closed before its JSON object closed</source>
        <translation>发送方在其 JSON 对象闭合之前关闭了连接</translation>
    </message>
    <message>
        <source>more than one Host field</source>
        <translation>Host 字段不止一个</translation>
    </message>
    <message>
        <source>Transfer-Encoding &quot;%1&quot; is not chunked alone</source>
        <translation>Transfer-Encoding“%1”不是单独的 chunked</translation>
    </message>
    <message>
        <source>a body came without Content-Length or chunked coding</source>
        <translation>收到的内容既没有 Content-Length 也没有 chunked 编码</translation>
    </message>
    <message>
        <source>a chunk line ends in a bare LF</source>
        <translation>分块行以单独的 LF 结尾</translation>
    </message>
    <message>
        <source>Too few descriptors are left for new connections: the connections idle longest are being closed.</source>
        <translation>可用于新连接的描述符太少：正在关闭空闲时间最长的连接。</translation>
    </message>
    <message>
        <source>%1: nothing was sent for %2; the connection was closed.</source>
        <translation>%1：%2 内没有发送任何内容；连接已关闭。</translation>
    </message>
    <message>
        <source>not logged: the limit of %1 reports was reached</source>
        <translation>未记录：已达到 %1 条上报的上限</translation>
    </message>
    <message>
        <source>not logged: the limit of %1 reports was reached; answered 503</source>
        <translation>未记录：已达到 %1 条上报的上限；已应答 503</translation>
    </message>
    <message>
        <source>its JSON object did not close within the %1 bytes kept</source>
        <translation>其 JSON 对象在保留的 %1 字节内没有闭合</translation>
    </message>
    <message>
        <source>The history cannot be read: %1</source>
        <translation>无法读取历史记录：%1</translation>
    </message>
    <message>
        <source>The history folder &quot;%1&quot; cannot be created: %2.</source>
        <translation>无法创建历史记录文件夹“%1”：%2。</translation>
    </message>
    <message>
        <source>The history file &quot;%1&quot; cannot be opened: %2</source>
        <translation>无法打开历史记录文件“%1”：%2</translation>
    </message>
    <message>
        <source>The history file &quot;%1&quot; was written by a newer version of MorvaneAPIDemo (schema %2; this version reads up to %3).</source>
        <translation>历史记录文件“%1”由更新版本的 MorvaneAPIDemo 写入（结构版本 %2；此版本最高只能读取 %3）。</translation>
    </message>
    <message>
        <source>The file &quot;%1&quot; is a database of another program, not a history.</source>
        <translation>文件“%1”是其他程序的数据库，不是历史记录。</translation>
    </message>
    <message>
        <source>The history file &quot;%1&quot; is not ready yet (schema %2).</source>
        <translation>历史记录文件“%1”尚未就绪（结构版本 %2）。</translation>
    </message>
    <message>
        <source>The file &quot;%1&quot; is not a history database.</source>
        <translation>文件“%1”不是历史记录数据库。</translation>
    </message>
    <message>
        <source>Answered without an HTTP status line · the PBX says %1 · %2 ms · %3 bytes</source>
        <translation>应答没有 HTTP 状态行 · PBX 表示 %1 · %2 毫秒 · %3 字节</translation>
    </message>
    <message>
        <source>HTTP %1 · the PBX says %2 · %3 ms · %4 bytes</source>
        <translation>HTTP %1 · PBX 表示 %2 · %3 毫秒 · %4 字节</translation>
    </message>
    <message>
        <source>HTTP %1 %2 · the PBX says %3 · %4 ms · %5 bytes</source>
        <translation>HTTP %1 %2 · PBX 表示 %3 · %4 毫秒 · %5 字节</translation>
    </message>
    <message>
        <source>not published: %1</source>
        <translation>未发布：%1</translation>
    </message>
    <message>
        <source>%1; answered 503</source>
        <translation>%1；已应答 503</translation>
    </message>
    <message>
        <source>%1: %2 bytes sent after the request that closed the connection were not read: not answered, not logged.</source>
        <translation>%1：关闭连接的请求之后发送的 %2 字节未被读取：未应答，未记录。</translation>
    </message>
    <message>
        <source>the stream did not acknowledge it</source>
        <translation>流未确认该消息</translation>
    </message>
    <message>
        <source>the server stopped before the stream acknowledged it</source>
        <translation>流确认之前服务器已停止</translation>
    </message>
    <message>
        <source>the stream did not acknowledge it within %1 s</source>
        <translation>流未在 %1 秒内确认该消息</translation>
    </message>
    <message>
        <source>the stream cannot be reached (%1)</source>
        <translation>无法连接到流（%1）</translation>
    </message>
    <message>
        <source>the stream refused it (%1)</source>
        <translation>流拒绝了该消息（%1）</translation>
    </message>
    <message>
        <source>no stream takes subject %1</source>
        <translation>没有流接收主题 %1</translation>
    </message>
    <message>
        <source>NATS: connected to %1.</source>
        <translation>NATS：已连接到 %1。</translation>
    </message>
    <message>
        <source>NATS: the connection was lost; connecting to the listed servers again.</source>
        <translation>NATS：连接已断开；正在重新连接所列的服务器。</translation>
    </message>
    <message>
        <source>NATS cannot be used: %1</source>
        <translation>无法使用 NATS：%1</translation>
    </message>
    <message>
        <source>The file could not be read.</source>
        <translation>无法读取该文件。</translation>
    </message>
</context>
<context>
    <name>InspectorPanel</name>
    <message>
        <source>Not valid JSON at line %1, column %2 (byte %3): %4</source>
        <translation>第 %1 行第 %2 列（第 %3 字节）处不是有效的 JSON：%4</translation>
    </message>
    <message>
        <source>The request body is not valid JSON: %1 (line %2, column %3). Send it anyway?</source>
        <translation>请求内容不是有效的 JSON：%1（第 %2 行，第 %3 列）。仍要发送吗？</translation>
    </message>
    <message>
        <source>The History has no folder (neither XDG_DATA_HOME nor HOME is set): it is kept in memory until the window closes.</source>
        <translation>历史没有可用的文件夹（XDG_DATA_HOME 和 HOME 均未设置）：在窗口关闭前保存在内存中。</translation>
    </message>
    <message>
        <source>%1 The History is kept in memory until the window closes.</source>
        <translation>%1 历史在窗口关闭前保存在内存中。</translation>
    </message>
</context>
<context>
    <name>MainControls</name>
    <message>
        <source>Records</source>
        <translation>记录</translation>
    </message>
    <message>
        <source>Request body</source>
        <translation>请求内容</translation>
    </message>
    <message>
        <source>Records or History</source>
        <translation>记录或历史</translation>
    </message>
    <message>
        <source>PBX profile</source>
        <translation>PBX 配置</translation>
    </message>
    <message>
        <source>Request in flight</source>
        <translation>进行中的请求</translation>
    </message>
    <message>
        <source>Server status</source>
        <translation>服务器状态</translation>
    </message>
    <message>
        <source>Find in records</source>
        <translation>在记录中查找</translation>
    </message>
    <message>
        <source>Previous match</source>
        <translation>上一个匹配</translation>
    </message>
    <message>
        <source>Next match</source>
        <translation>下一个匹配</translation>
    </message>
    <message>
        <source>Close the find bar</source>
        <translation>关闭查找栏</translation>
    </message>
    <message>
        <source>Request area</source>
        <translation>请求区域</translation>
    </message>
    <message>
        <source>Hide the request area</source>
        <translation>隐藏请求区域</translation>
    </message>
    <message>
        <source>Show the request area</source>
        <translation>显示请求区域</translation>
    </message>
    <message>
        <source>Hide the request area, giving its room to the records and the history (Ctrl+Shift+R)</source>
        <translation>隐藏请求区域，把空间留给记录和历史（Ctrl+Shift+R）</translation>
    </message>
    <message>
        <source>Show the request area (Ctrl+Shift+R)</source>
        <translation>显示请求区域（Ctrl+Shift+R）</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>Start the Server</source>
        <translation>打开服务器</translation>
    </message>
    <message>
        <source>Monitor Port ：</source>
        <translation>监听端口 ：</translation>
    </message>
    <message>
        <source>Stop the Server</source>
        <translation>关闭服务器</translation>
    </message>
    <message>
        <source>Clear Records</source>
        <translation>清除记录</translation>
    </message>
    <message>
        <source>Destination Address ：</source>
        <translation>目标地址 ：</translation>
    </message>
    <message>
        <source>Port ：</source>
        <translation>端口 ：</translation>
    </message>
    <message>
        <source>Send Request</source>
        <translation>发送请求</translation>
    </message>
    <message>
        <source>Version：</source>
        <translation>版本号 ：</translation>
    </message>
    <message>
        <source>API Request：</source>
        <translation> API 请求：</translation>
    </message>
    <message>
        <source>Language：</source>
        <translation>语言 ：</translation>
    </message>
    <message>
        <source>Save Records</source>
        <translation>保存记录</translation>
    </message>
</context>
<context>
    <name>MessageBox</name>
    <message>
        <source>&amp;Save</source>
        <translation>保存(&amp;S)</translation>
    </message>
    <message>
        <source>&amp;Discard</source>
        <translation>放弃(&amp;D)</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>&amp;Yes</source>
        <translation>是(&amp;Y)</translation>
    </message>
    <message>
        <source>&amp;No</source>
        <translation>否(&amp;N)</translation>
    </message>
</context>
<context>
    <name>SecretPrompt</name>
    <message>
        <source>The value of the secret variable %1:</source>
        <translation>机密变量 %1 的值：</translation>
    </message>
    <message>
        <source>Secret needed</source>
        <translation>需要机密值</translation>
    </message>
</context>
<context>
    <name>SecretStore</name>
    <message>
        <source>The keyring refused: %1</source>
        <translation>密钥环拒绝了请求：%1</translation>
    </message>
    <message>
        <source>The keyring did not answer within %1 seconds.</source>
        <translation>密钥环在 %1 秒内没有应答。</translation>
    </message>
    <message>
        <source>The value of %1 is kept for this session only.</source>
        <translation>%1 的值只在本次运行中保留。</translation>
    </message>
    <message>
        <source>Secrets are kept for this session only: no keyring service is running</source>
        <translation>机密仅在本次会话中保留：没有正在运行的密钥环服务</translation>
    </message>
</context>
<context>
    <name>morvane::CMorvaneAPIDemoDlg</name>
    <message>
        <source>Cannot read the request templates from %1. The request list stays empty.</source>
        <translation>无法从 %1 读取请求模板。请求列表保持为空。</translation>
    </message>
    <message>
        <source>%1 is not a regular file, so the request templates are not read from it. The request list stays empty.</source>
        <translation>%1 不是普通文件，因此不从中读取请求模板。请求列表保持为空。</translation>
    </message>
    <message>
        <source>%1 is larger than 4 MB, so the request templates are not read from it. The request list stays empty.</source>
        <translation>%1 大于 4 MB，因此不从中读取请求模板。请求列表保持为空。</translation>
    </message>
    <message>
        <source>Reading the request templates from %1 failed part-way. The request list holds the templates read before the failure.</source>
        <translation>从 %1 读取请求模板时中途失败。请求列表包含失败之前读取的模板。</translation>
    </message>
    <message>
        <source>&amp;About MorvaneAPIDemo...</source>
        <translation>关于 MorvaneAPIDemo(&amp;A)...</translation>
    </message>
    <message>
        <source>The records hold entries that were never saved, and the report server is running (closing stops it). Save the records before closing?</source>
        <translation>记录中有尚未保存的条目，且上报服务器正在运行（关闭会停止它）。关闭前保存记录吗？</translation>
    </message>
    <message>
        <source>The records hold entries that were never saved. Save them before closing?</source>
        <translation>记录中有尚未保存的条目。关闭前保存吗？</translation>
    </message>
    <message>
        <source>The report server is running; closing stops it. Save the records before closing?</source>
        <translation>上报服务器正在运行，关闭会停止它。关闭前保存记录吗？</translation>
    </message>
    <message>
        <source>Reset to Template</source>
        <translation>恢复模板</translation>
    </message>
    <message>
        <source>Put the body from request.txt back in the editor</source>
        <translation>把 request.txt 中的请求内容放回编辑框</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>End the request in flight (Esc)</source>
        <translation>结束正在进行的请求（Esc）</translation>
    </message>
    <message>
        <source>Send the request (Ctrl+Enter)</source>
        <translation>发送请求（Ctrl+Enter）</translation>
    </message>
    <message>
        <source>Save the records to a file (Ctrl+S)</source>
        <translation>把记录保存到文件（Ctrl+S）</translation>
    </message>
    <message>
        <source>Records</source>
        <translation>记录</translation>
    </message>
    <message>
        <source>log.txt holds 1 report. Clear the records and delete it?</source>
        <translation>log.txt 中有 1 条上报。清除记录并删除它吗？</translation>
    </message>
    <message>
        <source>log.txt holds %1 reports. Clear the records and delete them?</source>
        <translation>log.txt 中有 %1 条上报。清除记录并删除它们吗？</translation>
    </message>
    <message>
        <source>Cannot save the records to %1: %2</source>
        <translation>无法把记录保存到 %1：%2</translation>
    </message>
    <message>
        <source>Text files (*.txt);;All files (*.*)</source>
        <translation>文本文件(*.txt);;所有文件(*.*)</translation>
    </message>
    <message>
        <source>Please enter an appropriate port.</source>
        <translation>请输入合适的端口。</translation>
    </message>
    <message>
        <source>Listening on port %1 · %2 open connections · %3 reports received · %4 reports/s</source>
        <translation>正在监听端口 %1 · %2 个打开的连接 · 已收到 %3 条上报 · 每秒 %4 条</translation>
    </message>
    <message>
        <source>Failed to create socket.</source>
        <translation>创建套接字失败。</translation>
    </message>
    <message>
        <source>The request was cancelled.</source>
        <translation>请求已取消。</translation>
    </message>
    <message>
        <source>Server Settings…</source>
        <translation>服务器设置…</translation>
    </message>
    <message>
        <source>Where the report server listens, whom it takes reports from, its shared secret</source>
        <translation>上报服务器的监听地址、接收哪些发送方的上报、共享密钥</translation>
    </message>
    <message>
        <source>History</source>
        <translation>历史</translation>
    </message>
    <message>
        <source>Show secrets</source>
        <translation>显示机密</translation>
    </message>
    <message>
        <source>Show secret variables&apos; values in the records and the history for this session (new entries only)</source>
        <translation>在本次会话中于记录和历史里显示机密变量的值（仅对新条目）</translation>
    </message>
    <message>
        <source>Send it anyway?</source>
        <translation>仍要发送吗？</translation>
    </message>
    <message>
        <source>Pinned the certificate %1 in the profile &quot;%2&quot;; send again to use it.</source>
        <translation>已在配置“%2”中固定证书 %1；再次发送即可使用。</translation>
    </message>
    <message>
        <source>The records were cleared, but %1 could not be deleted; it still holds the reports.</source>
        <translation>记录已清除，但无法删除 %1；其中仍保存着上报。</translation>
    </message>
    <message>
        <source>The records were cleared, but %1 could not be deleted (%2); it still holds the reports.</source>
        <translation>记录已清除，但无法删除 %1（%2）；其中仍保存着上报。</translation>
    </message>
    <message>
        <source>The new address and HTTPS settings apply at the next Start the Server.</source>
        <translation>新的地址和 HTTPS 设置将在下次启动服务器时生效。</translation>
    </message>
    <message>
        <source>The settings file %1 could not be read; the program started with its defaults.</source>
        <translation>无法读取设置文件 %1；程序以默认设置启动。</translation>
    </message>
    <message>
        <source>The settings cannot be written to %1; what is changed in this session is lost when the program ends.</source>
        <translation>无法将设置写入 %1；本次会话中的更改将在程序结束时丢失。</translation>
    </message>
    <message>
        <source>The certificate %1 is pinned in the profile &quot;%2&quot; for this session only: the settings cannot be written to %3.</source>
        <translation>证书 %1 仅在本次会话中固定于配置档案“%2”：无法将设置写入 %3。</translation>
    </message>
    <message>
        <source>The certificate %1 was not pinned: the profile it was sent with could not be found or stored.</source>
        <translation>证书 %1 未被固定：找不到或无法保存发送请求时所用的配置档案。</translation>
    </message>
    <message>
        <source>The server still listens at the address and with the HTTPS certificate it was started with. Restart it now with the new ones? Reports already arriving are still read, logged and answered.</source>
        <translation>服务器仍在启动时的地址上、使用启动时的 HTTPS 证书监听。现在用新的设置重新启动吗？正在到达的上报仍会被读取、记录并应答。</translation>
    </message>
    <message numerus="yes">
        <source>%n item(s) could not be recorded in the History database.</source>
        <translation>
            <numerusform>%n 个条目无法记录到历史数据库中。</numerusform>
        </translation>
    </message>
    <message>
        <source>Save as Template</source>
        <translation>另存为模板</translation>
    </message>
    <message>
        <source>Write the request name and the body in the editor into request.txt</source>
        <translation>将请求名称和编辑器中的内容写入 request.txt</translation>
    </message>
    <message>
        <source>Clear the records, and log.txt too if you choose (Ctrl+L)</source>
        <translation>清除记录，可选择同时删除 log.txt（Ctrl+L）</translation>
    </message>
    <message>
        <source>Copy URL</source>
        <translation>复制 URL</translation>
    </message>
    <message>
        <source>Copy the URL to give the PBX, with the shared secret, to the clipboard</source>
        <translation>将提供给 PBX 的 URL（含共享密钥）复制到剪贴板</translation>
    </message>
    <message>
        <source>Type the request&apos;s name in the API Request list first.</source>
        <translation>请先在 API 请求列表中输入请求名称。</translation>
    </message>
    <message>
        <source>A template&apos;s name holds at most %1 bytes.</source>
        <translation>模板名称最多 %1 字节。</translation>
    </message>
    <message>
        <source>Please enter the contents to send.</source>
        <translation>请输入要发送的内容。</translation>
    </message>
    <message>
        <source>A template&apos;s body holds at most %1 bytes on one line; this one has %2.</source>
        <translation>模板内容在一行中最多 %1 字节；此内容有 %2 字节。</translation>
    </message>
    <message>
        <source>%1 already has a template named &quot;%2&quot;. Replace its body with the one in the editor?</source>
        <translation>%1 中已有名为“%2”的模板。用编辑器中的内容替换它吗？</translation>
    </message>
    <message>
        <source>%1 could not be read whole, so the template was not saved in it.</source>
        <translation>无法完整读取 %1，因此模板未保存到其中。</translation>
    </message>
    <message>
        <source>The template could not be saved in %1: %2</source>
        <translation>无法将模板保存到 %1：%2</translation>
    </message>
    <message>
        <source>Replaced the body of the template &quot;%1&quot; in %2.</source>
        <translation>已替换 %2 中模板“%1”的内容。</translation>
    </message>
    <message>
        <source>Added the template &quot;%1&quot; to %2.</source>
        <translation>已将模板“%1”添加到 %2。</translation>
    </message>
    <message>
        <source>The request list was read again from %1.</source>
        <translation>已从 %1 重新读取请求列表。</translation>
    </message>
    <message>
        <source>The destination was edited since the profile &quot;%1&quot; was chosen. Keep the edits in &quot;%1&quot; before switching to &quot;%2&quot;?</source>
        <translation>选择配置“%1”之后目标已被修改。切换到“%2”之前，要把修改保存到“%1”中吗？</translation>
    </message>
    <message>
        <source>The URL for the PBX was copied to the clipboard.</source>
        <translation>提供给 PBX 的 URL 已复制到剪贴板。</translation>
    </message>
    <message>
        <source>Clear and &amp;Delete log.txt</source>
        <translation>清除并删除 log.txt(&amp;D)</translation>
    </message>
    <message>
        <source>Clear the &amp;Pane Only</source>
        <translation>仅清除窗格(&amp;P)</translation>
    </message>
    <message>
        <source>for the PBX: %1</source>
        <translation>提供给 PBX：%1</translation>
    </message>
</context>
<context>
    <name>morvane::CertificateDialog</name>
    <message>
        <source>The PBX&apos;s certificate</source>
        <translation>PBX 的证书</translation>
    </message>
    <message>
        <source>%1 to %2</source>
        <translation>%1 至 %2</translation>
    </message>
    <message>
        <source>Subject:</source>
        <translation>主题：</translation>
    </message>
    <message>
        <source>Issuer:</source>
        <translation>颁发者：</translation>
    </message>
    <message>
        <source>(self-signed)</source>
        <translation>（自签名）</translation>
    </message>
    <message>
        <source>Valid:</source>
        <translation>有效期：</translation>
    </message>
    <message>
        <source>Names:</source>
        <translation>名称：</translation>
    </message>
    <message>
        <source>none</source>
        <translation>无</translation>
    </message>
    <message>
        <source>SHA-256:</source>
        <translation>SHA-256：</translation>
    </message>
    <message>
        <source>Compare the fingerprint with the one the PBX&apos;s own web page shows before you trust it. Trusting pins it in the profile &quot;%1&quot;: exactly this certificate is accepted from then on, even if it is self-signed or names another address, and a different one is refused.</source>
        <translation>信任之前，请把指纹与 PBX 自己的网页上显示的指纹进行比较。信任会把它固定在配置档案“%1”中：此后只接受这一个证书，即使它是自签名的或写的是其他地址；不同的证书会被拒绝。</translation>
    </message>
    <message>
        <source>Trust this certificate</source>
        <translation>信任此证书</translation>
    </message>
    <message>
        <source>Copy details</source>
        <translation>复制详细信息</translation>
    </message>
</context>
<context>
    <name>morvane::FindBar</name>
    <message>
        <source>Find in records</source>
        <translation>在记录中查找</translation>
    </message>
    <message>
        <source>Previous match (Shift+F3)</source>
        <translation>上一个匹配（Shift+F3）</translation>
    </message>
    <message>
        <source>Next match (F3)</source>
        <translation>下一个匹配（F3）</translation>
    </message>
    <message>
        <source>Match case</source>
        <translation>区分大小写</translation>
    </message>
    <message>
        <source>Highlight all</source>
        <translation>全部高亮</translation>
    </message>
    <message>
        <source>Close (Esc)</source>
        <translation>关闭（Esc）</translation>
    </message>
    <message>
        <source>not found</source>
        <translation>未找到</translation>
    </message>
    <message>
        <source>%1 of %2</source>
        <translation>第 %1 个，共 %2 个</translation>
    </message>
</context>
<context>
    <name>morvane::HarExport</name>
    <message>
        <source>The history was cleared before the export was done; the file was not written.</source>
        <translation>导出完成之前历史记录已被清除；文件未写入。</translation>
    </message>
    <message>
        <source>The export was cancelled; the file was not written.</source>
        <translation>导出已取消；文件未写入。</translation>
    </message>
    <message>
        <source>The history changed before the export was done; the file was not written.</source>
        <translation>导出完成之前历史记录已改变；文件未写入。</translation>
    </message>
    <message>
        <source>The file could not be written: %1</source>
        <translation>无法写入文件：%1</translation>
    </message>
</context>
<context>
    <name>morvane::HarImport</name>
    <message>
        <source>The import was cancelled; %1 of %2 items were added.</source>
        <translation>导入已取消；%2 项中已添加 %1 项。</translation>
    </message>
    <message>
        <source>The file could not be read: %1</source>
        <translation>无法读取文件：%1</translation>
    </message>
    <message>
        <source>The import was cancelled.</source>
        <translation>导入已取消。</translation>
    </message>
</context>
<context>
    <name>morvane::HarStoreExport</name>
    <message>
        <source>The file could not be written: %1</source>
        <translation>无法写入文件：%1</translation>
    </message>
    <message>
        <source>The export was cancelled; the file was not written.</source>
        <translation>导出已取消；文件未写入。</translation>
    </message>
    <message numerus="yes">
        <source>%n item(s) exported to %1.</source>
        <translation>
            <numerusform>已将 %n 个条目导出到 %1。</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>morvane::HarStoreImport</name>
    <message>
        <source>The file could not be read: %1</source>
        <translation>无法读取文件：%1</translation>
    </message>
    <message>
        <source>The import was cancelled.</source>
        <translation>导入已取消。</translation>
    </message>
    <message>
        <source>The import was cancelled; %1 of %2 items were added.</source>
        <translation>导入已取消；%2 项中已添加 %1 项。</translation>
    </message>
    <message>
        <source>%1 of %2 items could not be added to the History: %3</source>
        <translation>%2 项中有 %1 项无法添加到历史：%3</translation>
    </message>
    <message>
        <source>%1 items imported; %2 were in the History already.</source>
        <translation>已导入 %1 项；%2 项已在历史中。</translation>
    </message>
    <message>
        <source>The file could not be read whole the second time; %1 of %2 items were added: %3</source>
        <translation>第二次未能完整读取该文件；已添加 %2 项中的 %1 项：%3</translation>
    </message>
</context>
<context>
    <name>morvane::HistoryFilterBar</name>
    <message>
        <source>Search, bodies too</source>
        <translation>搜索（含内容）</translation>
    </message>
    <message>
        <source>Requests</source>
        <translation>请求</translation>
    </message>
    <message>
        <source>Replies</source>
        <translation>回复</translation>
    </message>
    <message>
        <source>Reports</source>
        <translation>上报</translation>
    </message>
    <message>
        <source>Any event</source>
        <translation>任意事件</translation>
    </message>
    <message>
        <source>Event type</source>
        <translation>事件类型</translation>
    </message>
    <message>
        <source>Sender</source>
        <translation>发送方</translation>
    </message>
    <message>
        <source>Any status</source>
        <translation>任意状态</translation>
    </message>
    <message>
        <source>failed</source>
        <translation>失败</translation>
    </message>
    <message>
        <source>What came after, within</source>
        <translation>之后到达的，时限</translation>
    </message>
    <message>
        <source>Shows the selected exchange and the reports received from its start until this many seconds after its end.</source>
        <translation>显示所选交互，以及从它开始到结束后这么多秒内收到的上报。</translation>
    </message>
    <message>
        <source> s</source>
        <translation> 秒</translation>
    </message>
    <message>
        <source>the PBX said failed</source>
        <translation>PBX 表示失败</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>状态</translation>
    </message>
</context>
<context>
    <name>morvane::HistoryModel</name>
    <message>
        <source>Time</source>
        <translation>时间</translation>
    </message>
    <message>
        <source>Kind</source>
        <translation>类型</translation>
    </message>
    <message>
        <source>Request / event</source>
        <translation>请求 / 事件</translation>
    </message>
    <message>
        <source>Peer</source>
        <translation>对端</translation>
    </message>
    <message>
        <source>Protocol</source>
        <translation>协议</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>状态</translation>
    </message>
    <message>
        <source>Duration</source>
        <translation>耗时</translation>
    </message>
    <message>
        <source>Sent</source>
        <translation>发送</translation>
    </message>
    <message>
        <source>Received</source>
        <translation>接收</translation>
    </message>
    <message>
        <source>Result</source>
        <translation>结果</translation>
    </message>
    <message>
        <source>Exchange</source>
        <translation>请求</translation>
    </message>
    <message>
        <source>Report</source>
        <translation>上报</translation>
    </message>
    <message>
        <source>Raw</source>
        <translation>原始</translation>
    </message>
    <message>
        <source>failed</source>
        <translation>失败</translation>
    </message>
    <message>
        <source>%1 ms</source>
        <translation>%1 毫秒</translation>
    </message>
    <message>
        <source>logged</source>
        <translation>已记录</translation>
    </message>
    <message>
        <source>not logged</source>
        <translation>未记录</translation>
    </message>
    <message>
        <source>%1 · failed</source>
        <translation>%1 · 失败</translation>
    </message>
</context>
<context>
    <name>morvane::InspectorPanel</name>
    <message>
        <source>Export HAR…</source>
        <translation>导出 HAR…</translation>
    </message>
    <message>
        <source>Import HAR…</source>
        <translation>导入 HAR…</translation>
    </message>
    <message>
        <source>Clear history</source>
        <translation>清除历史</translation>
    </message>
    <message>
        <source>Export HAR</source>
        <translation>导出 HAR</translation>
    </message>
    <message>
        <source>HTTP Archive (*.har)</source>
        <translation>HTTP 存档 (*.har)</translation>
    </message>
    <message>
        <source>Import HAR</source>
        <translation>导入 HAR</translation>
    </message>
    <message>
        <source>HTTP Archive (*.har *.json)</source>
        <translation>HTTP 存档 (*.har *.json)</translation>
    </message>
    <message>
        <source>Cancel export (%1 %)</source>
        <translation>取消导出（%1 %）</translation>
    </message>
    <message>
        <source>Cancel import (%1 %)</source>
        <translation>取消导入（%1 %）</translation>
    </message>
    <message>
        <source>Include secrets</source>
        <translation>包含机密</translation>
    </message>
    <message>
        <source>Export the token, passwords, cookies and secret variables&apos; values as they are; otherwise they read ******</source>
        <translation>按原样导出令牌、密码、Cookie 和机密变量的值；否则显示为 ******</translation>
    </message>
    <message>
        <source>Keep everything</source>
        <translation>全部保留</translation>
    </message>
    <message numerus="yes">
        <source>Keep %n day(s)</source>
        <translation>
            <numerusform>保留 %n 天</numerusform>
        </translation>
    </message>
    <message>
        <source>How long the History keeps items</source>
        <translation>历史保留条目的时长</translation>
    </message>
    <message>
        <source>History</source>
        <translation>历史</translation>
    </message>
    <message>
        <source>Database: %1</source>
        <translation>数据库：%1</translation>
    </message>
    <message>
        <source>Delete every item of the History, in this window and in the database? This cannot be undone.</source>
        <translation>删除历史中的所有条目（本窗口和数据库中的）吗？此操作无法撤销。</translation>
    </message>
    <message numerus="yes">
        <source>%n item(s) not searchable yet</source>
        <translation>
            <numerusform>%n 个条目尚不可搜索</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>morvane::InspectorView</name>
    <message>
        <source>No HTTP header</source>
        <translation>没有 HTTP 头</translation>
    </message>
    <message>
        <source>Pretty</source>
        <translation>格式化</translation>
    </message>
    <message>
        <source>Tree</source>
        <translation>树形</translation>
    </message>
    <message>
        <source>Raw</source>
        <translation>原始</translation>
    </message>
    <message>
        <source>Copy body</source>
        <translation>复制内容</translation>
    </message>
    <message>
        <source>Copy item</source>
        <translation>复制条目</translation>
    </message>
    <message>
        <source>Copy as curl</source>
        <translation>复制为 curl 命令</translation>
    </message>
    <message>
        <source>Token and password in the clear</source>
        <translation>明文显示令牌和密码</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>名称</translation>
    </message>
    <message>
        <source>Value</source>
        <translation>值</translation>
    </message>
    <message>
        <source>Request</source>
        <translation>请求</translation>
    </message>
    <message>
        <source>Reply</source>
        <translation>回复</translation>
    </message>
    <message>
        <source>Report</source>
        <translation>上报</translation>
    </message>
    <message>
        <source>no status</source>
        <translation>无状态</translation>
    </message>
    <message>
        <source>Exchange %1 at %2 to %3 over %4: %5, %6 ms, %7 bytes sent, %8 bytes received. %9</source>
        <translation>交互 %1，%2 发往 %3，经 %4：%5，%6 毫秒，发送 %7 字节，接收 %8 字节。%9</translation>
    </message>
    <message>
        <source>Report at %1 from %2 (%3%4): %5 bytes, %6%7</source>
        <translation>%1 来自 %2 的上报（%3%4）：%5 字节，%6%7</translation>
    </message>
    <message>
        <source>raw</source>
        <translation>原始</translation>
    </message>
    <message>
        <source>, event %1</source>
        <translation>，事件 %1</translation>
    </message>
    <message>
        <source>logged</source>
        <translation>已记录</translation>
    </message>
    <message>
        <source>not logged</source>
        <translation>未记录</translation>
    </message>
    <message>
        <source>, answered %1</source>
        <translation>，应答 %1</translation>
    </message>
    <message>
        <source>Select an exchange or a report.</source>
        <translation>请选择一次交互或一条上报。</translation>
    </message>
    <message numerus="yes">
        <source>{%n member(s)}</source>
        <translation>
            <numerusform>{%n 个成员}</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>[%n element(s)]</source>
        <translation>
            <numerusform>[%n 个元素]</numerusform>
        </translation>
    </message>
    <message>
        <source>… the rest is in the Pretty view</source>
        <translation>…… 其余部分在“格式化”视图中</translation>
    </message>
    <message>
        <source>Request or reply</source>
        <translation>请求或应答</translation>
    </message>
    <message>
        <source>Headers</source>
        <translation>头部</translation>
    </message>
    <message>
        <source>Body</source>
        <translation>内容</translation>
    </message>
    <message>
        <source>Body as a tree</source>
        <translation>内容（树形）</translation>
    </message>
</context>
<context>
    <name>morvane::Job</name>
    <message>
        <source>Export HAR…</source>
        <translation>导出 HAR…</translation>
    </message>
    <message>
        <source>Import HAR…</source>
        <translation>导入 HAR…</translation>
    </message>
</context>
<context>
    <name>morvane::ProfileBar</name>
    <message>
        <source>The PBX profile: destination, TLS trust and variables</source>
        <translation>PBX 配置档案：目标、TLS 信任和变量</translation>
    </message>
    <message>
        <source>Profiles…</source>
        <translation>配置档案…</translation>
    </message>
</context>
<context>
    <name>morvane::ProfileManagerDialog</name>
    <message>
        <source>PBX Profiles</source>
        <translation>PBX 配置档案</translation>
    </message>
    <message>
        <source>Add…</source>
        <translation>添加…</translation>
    </message>
    <message>
        <source>Rename…</source>
        <translation>重命名…</translation>
    </message>
    <message>
        <source>Remove</source>
        <translation>删除</translation>
    </message>
    <message>
        <source>HTTPS</source>
        <translation>HTTPS</translation>
    </message>
    <message>
        <source>the system&apos;s trusted authorities only</source>
        <translation>仅系统信任的颁发机构</translation>
    </message>
    <message>
        <source>SHA-256 fingerprint, 64 hex digits</source>
        <translation>SHA-256 指纹，64 位十六进制数字</translation>
    </message>
    <message>
        <source>Destination address:</source>
        <translation>目标地址：</translation>
    </message>
    <message>
        <source>Port:</source>
        <translation>端口：</translation>
    </message>
    <message>
        <source>API version:</source>
        <translation>API 版本：</translation>
    </message>
    <message>
        <source>CA file:</source>
        <translation>CA 文件：</translation>
    </message>
    <message>
        <source>Pinned certificate:</source>
        <translation>固定的证书：</translation>
    </message>
    <message>
        <source>Client certificate:</source>
        <translation>客户端证书：</translation>
    </message>
    <message>
        <source>Client key:</source>
        <translation>客户端密钥：</translation>
    </message>
    <message>
        <source>Highest TLS version:</source>
        <translation>最高 TLS 版本：</translation>
    </message>
    <message>
        <source>Variable</source>
        <translation>变量</translation>
    </message>
    <message>
        <source>Value</source>
        <translation>值</translation>
    </message>
    <message>
        <source>Secret</source>
        <translation>机密</translation>
    </message>
    <message>
        <source>Add Variable</source>
        <translation>添加变量</translation>
    </message>
    <message>
        <source>Remove Variable</source>
        <translation>删除变量</translation>
    </message>
    <message>
        <source>{{name}} in a request body is replaced by the value when it is sent. Secret values are kept in the keyring; a name with password, secret or token in it is always secret. Leave a secret&apos;s value empty to keep the one the keyring has.</source>
        <translation>请求内容中的 {{name}} 在发送时替换为它的值。机密值保存在密钥环中；名称中含 password、secret 或 token 的变量总是机密的。机密值留空则保留密钥环中已有的值。</translation>
    </message>
    <message>
        <source>kept in the keyring</source>
        <translation>保存在密钥环中</translation>
    </message>
    <message>
        <source>The pinned certificate must be a SHA-256 fingerprint: 64 hex digits.</source>
        <translation>固定的证书必须是 SHA-256 指纹：64 位十六进制数字。</translation>
    </message>
    <message>
        <source>&quot;%1&quot; cannot be a variable name: use letters, digits, &apos;_&apos;, &apos;-&apos; and &apos;.&apos;.</source>
        <translation>“%1”不能作为变量名：请使用字母、数字、“_”、“-”和“.”。</translation>
    </message>
    <message>
        <source>The variable %1 is there twice.</source>
        <translation>变量 %1 出现了两次。</translation>
    </message>
    <message>
        <source>The value of %1 was not kept; it will be asked for when it is needed.</source>
        <translation>%1 的值未保存；需要时会再询问。</translation>
    </message>
    <message>
        <source>The profile could not be stored.</source>
        <translation>无法保存配置档案。</translation>
    </message>
    <message>
        <source>Add Profile</source>
        <translation>添加配置档案</translation>
    </message>
    <message>
        <source>Name of the new profile:</source>
        <translation>新配置档案的名称：</translation>
    </message>
    <message>
        <source>There is a profile named %1 already.</source>
        <translation>已有名为 %1 的配置档案。</translation>
    </message>
    <message>
        <source>The default profile keeps its name.</source>
        <translation>默认配置档案不能改名。</translation>
    </message>
    <message>
        <source>Rename Profile</source>
        <translation>重命名配置档案</translation>
    </message>
    <message>
        <source>New name:</source>
        <translation>新名称：</translation>
    </message>
    <message>
        <source>The default profile cannot be removed.</source>
        <translation>默认配置档案不能删除。</translation>
    </message>
    <message>
        <source>Remove Profile</source>
        <translation>删除配置档案</translation>
    </message>
    <message>
        <source>Remove the profile %1 and its secrets?</source>
        <translation>删除配置档案 %1 及其机密值吗？</translation>
    </message>
    <message>
        <source>not kept</source>
        <translation>未保存</translation>
    </message>
    <message>
        <source>Not kept in the keyring: it is asked for when it is needed.</source>
        <translation>未保存在密钥环中：需要时会询问。</translation>
    </message>
</context>
<context>
    <name>morvane::RecordsView</name>
    <message>
        <source>new entries below</source>
        <translation>下方有新条目</translation>
    </message>
</context>
<context>
    <name>morvane::ReportChart</name>
    <message>
        <source>Reports per second, last five minutes</source>
        <translation>每秒上报数，最近五分钟</translation>
    </message>
    <message>
        <source>(no type)</source>
        <translation>（无类型）</translation>
    </message>
    <message>
        <source>other types</source>
        <translation>其他类型</translation>
    </message>
</context>
<context>
    <name>morvane::ServerSettingsDialog</name>
    <message>
        <source>Line %1: &quot;%2&quot; is not an address or a CIDR range.</source>
        <translation>第 %1 行：“%2”不是地址或 CIDR 网段。</translation>
    </message>
    <message>
        <source>Server Settings</source>
        <translation>服务器设置</translation>
    </message>
    <message>
        <source>every IPv4 address</source>
        <translation>所有 IPv4 地址</translation>
    </message>
    <message>
        <source>One address or CIDR range a line (192.168.1.10, 10.0.0.0/8); empty: every sender</source>
        <translation>每行一个地址或 CIDR 网段（192.168.1.10、10.0.0.0/8）；留空：所有发送方</translation>
    </message>
    <message>
        <source>none: reports need no secret</source>
        <translation>无：上报不需要密钥</translation>
    </message>
    <message>
        <source>Show</source>
        <translation>显示</translation>
    </message>
    <message>
        <source>Listen on address:</source>
        <translation>监听地址：</translation>
    </message>
    <message>
        <source>Allowed senders:</source>
        <translation>允许的发送方：</translation>
    </message>
    <message>
        <source>Connections per sender at most:</source>
        <translation>每个发送方最多连接数：</translation>
    </message>
    <message>
        <source>Shared secret:</source>
        <translation>共享密钥：</translation>
    </message>
    <message>
        <source>With a shared secret, a report is taken only when it carries it as &quot;Authorization: Bearer SECRET&quot; or as the token query parameter. The secret is kept in the keyring.</source>
        <translation>设置共享密钥后，只接收以“Authorization: Bearer 密钥”或 token 查询参数携带该密钥的上报。密钥保存在密钥环中。</translation>
    </message>
    <message>
        <source>&quot;%1&quot; is not an IPv4 or IPv6 address of this machine (such as 127.0.0.1 or ::1).</source>
        <translation>“%1”不是本机的 IPv4 或 IPv6 地址（例如 127.0.0.1 或 ::1）。</translation>
    </message>
    <message>
        <source>The shared secret holds until the program ends.</source>
        <translation>共享密钥在程序结束前一直有效。</translation>
    </message>
    <message>
        <source>none: plain HTTP</source>
        <translation>无：普通 HTTP</translation>
    </message>
    <message>
        <source>Browse…</source>
        <translation>浏览…</translation>
    </message>
    <message>
        <source>PEM files (*.pem *.crt *.key);;All files (*)</source>
        <translation>PEM 文件 (*.pem *.crt *.key);;所有文件 (*)</translation>
    </message>
    <message>
        <source>none, or such as {&quot;status&quot;:&quot;Success&quot;}</source>
        <translation>无，或例如 {&quot;status&quot;:&quot;Success&quot;}</translation>
    </message>
    <message>
        <source>HTTPS certificate (PEM):</source>
        <translation>HTTPS 证书（PEM）：</translation>
    </message>
    <message>
        <source>The certificate the server presents</source>
        <translation>服务器出示的证书</translation>
    </message>
    <message>
        <source>HTTPS key (PEM):</source>
        <translation>HTTPS 密钥（PEM）：</translation>
    </message>
    <message>
        <source>The certificate&apos;s private key</source>
        <translation>证书的私钥</translation>
    </message>
    <message>
        <source>Answer logged reports with:</source>
        <translation>已记录的上报应答状态：</translation>
    </message>
    <message>
        <source>Answer body:</source>
        <translation>应答内容：</translation>
    </message>
    <message>
        <source>HTTPS needs both the certificate and its key, or neither.</source>
        <translation>HTTPS 需要同时提供证书和密钥，或者都不提供。</translation>
    </message>
    <message>
        <source>The server is running. The allowed senders, the connections per sender, the shared secret and the answer apply to every connection from OK on; another address or HTTPS certificate or key needs a restart of the server, which OK offers.</source>
        <translation>服务器正在运行。允许的发送方、每个发送方的连接数、共享密钥和应答从点击“确定”起对每个连接生效；更换地址或 HTTPS 证书、密钥需要重新启动服务器，点击“确定”时会提供此选项。</translation>
    </message>
    <message>
        <source>Keep connections open for a sender&apos;s next report</source>
        <translation>保持连接，等待发送方的下一条上报</translation>
    </message>
    <message>
        <source>Off: every report is answered with &quot;Connection: close&quot; and its connection closed, for senders that need one report per connection.</source>
        <translation>关闭：每条上报都以“Connection: close”应答并关闭连接，适用于每个连接只能发送一条上报的发送方。</translation>
    </message>
    <message>
        <source>none: reports are not published (nats://host:4222, several separated by commas)</source>
        <translation>无：不发布上报（nats://host:4222，多个以逗号分隔）</translation>
    </message>
    <message>
        <source>Publish to NATS servers:</source>
        <translation>发布到 NATS 服务器：</translation>
    </message>
    <message>
        <source>NATS subject:</source>
        <translation>NATS 主题：</translation>
    </message>
    <message>
        <source>NATS user:</source>
        <translation>NATS 用户：</translation>
    </message>
    <message>
        <source>NATS password:</source>
        <translation>NATS 密码：</translation>
    </message>
    <message>
        <source>NATS token:</source>
        <translation>NATS 令牌：</translation>
    </message>
    <message>
        <source>NATS credentials file:</source>
        <translation>NATS 凭据文件：</translation>
    </message>
    <message>
        <source>The NATS credentials (.creds) file</source>
        <translation>NATS 凭据（.creds）文件</translation>
    </message>
    <message>
        <source>NATS CA certificates (PEM):</source>
        <translation>NATS CA 证书（PEM）：</translation>
    </message>
    <message>
        <source>The certificates to trust for TLS to NATS</source>
        <translation>与 NATS 进行 TLS 连接时信任的证书</translation>
    </message>
    <message>
        <source>The NATS servers cannot be used: %1.</source>
        <translation>无法使用这些 NATS 服务器：%1。</translation>
    </message>
    <message>
        <source>Put the NATS user and password in their fields below: the servers are remembered in the settings file, the password belongs in the keyring.</source>
        <translation>请将 NATS 用户和密码填入下面的字段：服务器会保存在设置文件中，密码应保存在密钥环中。</translation>
    </message>
    <message>
        <source>&quot;%1&quot; is not a subject to publish on (no spaces, no * or &gt;).</source>
        <translation>“%1”不是可发布的主题（不能有空格、* 或 &gt;）。</translation>
    </message>
    <message>
        <source>The NATS password holds until the program ends.</source>
        <translation>NATS 密码在程序结束前有效。</translation>
    </message>
    <message>
        <source>The NATS token holds until the program ends.</source>
        <translation>NATS 令牌在程序结束前有效。</translation>
    </message>
</context>
</TS>
