// Proxies: credentials, tinyproxy and scripted proxies (requests, tunnels, failures), the per-host resolver. Tunnels
// through squid: the TLS tests; a batch's broken tunnels: the fault tests.
#include "transport_helpers.h"

namespace {

using namespace transporttest;

std::string proxyUrl(const std::string& credentials, int port) {
    return "http://" + (credentials.empty() ? "" : credentials + "@") + "127.0.0.1:" + std::to_string(port);
}

class Proxy : public ChannelTest {
protected:
    std::string proxyAuth() {
        std::string value;
        return channel.getParam(kParamProxyAuth, value, true) ? value : "<absent>";
    }
};

TEST_F(Proxy, CredentialsAreTheBase64OfTheTextBeforeTheAtAndTheTlsProxysWinAndStay) {
    ASSERT_EQ(channel.setProxy("http://us%40er:p%3Aw@127.0.0.1:8888", nullptr), 0);
    EXPECT_EQ(proxyAuth(), "dXMlNDBlcjpwJTNBdw==");  // escapes are not decoded
    ASSERT_EQ(channel.setProxy("http://a:b@127.0.0.1:8888", "http://c:d@127.0.0.1:3128"), 0);
    EXPECT_EQ(proxyAuth(), "Yzpk");
    ASSERT_EQ(channel.setProxy("http://a:b@127.0.0.1:8888", "http://127.0.0.1:3128"), 0);
    ASSERT_EQ(channel.setProxy(nullptr, nullptr), 0);
    EXPECT_EQ(proxyAuth(), "YTpi");  // a:b, kept by proxies without credentials
}

// Tinyproxy's 200 to the CONNECT is accepted from its first 63 bytes; the rest meets the handshake.
TEST_F(Proxy, TinyproxysLongTunnelAnswerBreaksTheHandshakeLeavingNothingBehind) {
    const std::string credentials = peers().tinyproxyUser + ":" + peers().tinyproxyPassword;
    ASSERT_EQ(channel.setProxy(proxyUrl(credentials, peers().tinyproxyPort).c_str(), nullptr), 0);
    const int descriptors = openDescriptorCount();
    EXPECT_EQ(channel.httpGet(peers().httpsUrl("/five.bin").c_str()), kTlsHandshake) << log.text();
    EXPECT_TRUE(channel.m_connections.empty());
    channel.close();
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

// A proxy that closes at once, resets after the CONNECT or stays silent: its code, no handshake, nothing left.
TEST_F(Proxy, ClosingResettingOrSilentProxiesFailTheTunnelWithTheirCodeLeavingNothingBehind) {
    enum Kind { kCloses, kResets, kSilent };
    for (Kind kind : {kCloses, kResets, kSilent}) {
        const int descriptors = openDescriptorCount();
        {
            ScriptServer proxy([&](ServerConnection& c) {
                if (kind == kCloses || c.readHead().empty()) return;
                kind == kResets ? c.reset() : (void)c.stall(15);
            });
            ASSERT_EQ(channel.setProxy(nullptr, proxyUrl("u:p", proxy.port()).c_str()), 0);
            int result = 0;
            Stopwatch watch;
            EXPECT_EQ(channel.open(peers().httpsUrl("/five.bin"), nullptr, false, &result), nullptr);
            EXPECT_TRUE(watch.tookTheTimeout(kind == kSilent));
            EXPECT_EQ(result, kind == kSilent ? kTunnelRefused : kPeerClosed) << kind;
            EXPECT_EQ(channel.m_errorCode, result);
            EXPECT_TRUE(channel.m_connections.empty());
            const std::string connect =
                "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\nProxy-Authorization: Basic dTpw\r\n\r\n";
            EXPECT_EQ(proxy.requests(),
                      kind == kCloses ? std::vector<std::string>{} : std::vector<std::string>{connect});
            if (kind == kCloses) {  // an in-memory GET returns its own end, the error state keeps the tunnel's
                EXPECT_EQ(channel.httpGet(peers().httpsUrl("/five.bin").c_str()), kTooManyAttempts);
                EXPECT_EQ(channel.getErrorCode(nullptr, 0), kPeerClosed);
            }
            channel.close();
        }
        EXPECT_EQ(openDescriptorCount(), descriptors);
    }
    EXPECT_EQ(loggedCount("VRAXSecureWebChannel::connectSSL:"), 0) << log.text();
    // A proxy that refuses the connect fails it like a refusing server.
    LoopbackPort refusing(false);
    ASSERT_EQ(channel.setProxy(proxyUrl("", refusing.port).c_str(), nullptr), 0);
    EXPECT_EQ(channel.open(peers().httpUrl("/"), nullptr, false), nullptr);
    EXPECT_EQ(channel.m_errorCode, kConnectFailed);
}

TEST_F(Proxy, PlainRequestsGoToTheProxyWithTheAbsoluteUrlUnlessThePerHostResolverSaysDirect) {
    ScriptServer proxy([](ServerConnection& c) {
        if (!c.readRequest().empty()) c.send(httpResponse(200, "hello"));
        c.stall(15);
    });
    const std::string url = proxyUrl("u:p", proxy.port()), target = tempDir() + "/five.bin";
    ASSERT_EQ(channel.setProxy(url.c_str(), url.c_str()), 0);
    // Port 9 of the target is never contacted: the proxy answers for it.
    ASSERT_EQ(channel.httpGet("http://127.0.0.1:9/five.bin", target.c_str()), 0) << log.text();
    EXPECT_EQ(readFile(target), "hello");
    EXPECT_EQ(proxy.requests(), std::vector<std::string>{"GET http://127.0.0.1:9/five.bin HTTP/1.1\r\nHost: 127.0.0.1:9"
                                                         "\r\nProxy-Authorization: Basic dTpw\r\n\r\n"});
    // The per-host resolver answers direct, whatever is configured.
    channel.setParam(kParamProxyPerHost, "1", true);
    for (const std::string& direct : {peers().httpUrl("/five.bin"), peers().httpsUrl("/five.bin")})
        ASSERT_EQ(channel.httpGet(direct.c_str()), 0) << log.text();
    EXPECT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.connections(), 1);
}

}  // namespace
