// talagent run as a child process against a scripted stand-in for the directory server that
// speaks the wire bytes, with fake x11vnc and dialog programs that record their argv.
#include <sys/stat.h>
#include <sys/un.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>

#include <openssl/ssl.h>

#include "agent/certificate.h"
#include "support/loopback.h"

namespace {

using namespace wire_test;
using Clock = std::chrono::steady_clock;

void WriteFile(const fs::path& path, const std::string& bytes,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, perms);
}

// A private key and a self-signed certificate for `name`, valid from now for two days, made by
// the openssl program as talpki does: {key PEM, certificate PEM}. Encrypted with "x" if asked.
std::pair<std::string, std::string> MakeCertificate(const fs::path& dir, const std::string& name,
                                                    bool encrypted = false) {
    const fs::path key = dir / (name + ".key"), cert = dir / (name + ".crt");
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 " +
                                std::string(encrypted ? "-passout pass:x" : "-nodes") +
                                " -days 2 -subj /CN=" + name +
                                " -addext subjectAltName=DNS:" + name + " -keyout '" +
                                key.string() + "' -out '" + cert.string() + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return {ReadFile(key), ReadFile(cert)};
}

// `file` of the test's deployment, made by talpki on first use as an administrator makes it:
// "ca/..." from the deployment's CA, "other/..." from a CA the agent does not trust.
fs::path Pki(const std::string& file) {
    static const struct Dir {
        fs::path path = fs::temp_directory_path() / ("talagent-pki-" + std::to_string(getpid()));
        ~Dir() { fs::remove_all(path); }
    } dir;
    static const std::map<std::string, std::string> kMadeBy = {
        {"ca/ca.pem", "ca ca"},
        {"ca/agents/pc-1.pem", "agent ca pc-1"},
        {"ca/servers/localhost.pem", "server ca localhost 127.0.0.1"},
        {"ca/servers/elsewhere.example.pem", "server ca elsewhere.example"},
        {"ca/crl.pem", "crl ca"},
        {"other/ca.pem", "ca other"},
        {"other/servers/localhost.pem", "server other localhost 127.0.0.1"},
    };
    const fs::path path = dir.path / file;
    if (!fs::exists(path)) {
        const std::string ca = file.substr(0, file.find('/')) + "/ca.pem";
        if (file != ca)
            Pki(ca);
        fs::create_directories(dir.path);
        const std::string command = "cd '" + dir.path.string() + "' && '" TALPKI_PATH "' " +
                                    kMadeBy.at(file) + " 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
    return path;
}

// The stand-in's end of a control connection: plain, or in TLS as a server with --cert speaks.
struct Peer : Client {
    using Client::Client;
    ~Peer() { SSL_free(ssl); }
    // Accepts TLS with the key and certificate of `pem`; false when the handshake fails.
    bool Tls(const fs::path& pem) {
        const timeval wait{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(context, pem.c_str());
        SSL_CTX_use_PrivateKey_file(context, pem.c_str(), SSL_FILETYPE_PEM);
        ssl = SSL_new(context);
        SSL_CTX_free(context);
        SSL_set_fd(ssl, fd);
        return SSL_accept(ssl) == 1;
    }
    bool Send(const std::string& b) {
        return ssl ? SSL_write(ssl, b.data(), static_cast<int>(b.size())) > 0 : Client::Send(b);
    }
    std::string Line() {
        if (!ssl)
            return Client::Line();
        std::string line;
        for (char c; !line.ends_with('\n') && SSL_read(ssl, &c, 1) == 1;)
            line += c;
        return line;
    }
    SSL* ssl = nullptr;
};

// A stand-in X server for display :N: a listening socket where X clients look for one.
int FakeXServer(int number) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    path.copy(address.sun_path + 1, path.size());  // the abstract namespace: no file to clean
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    listen(fd, 4);
    return fd;
}

class AgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_);
        int port = 0;
        std::tie(listener_, port) = Listener();
        server_ = "127.0.0.1:" + std::to_string(port);
    }
    void TearDown() override {
        if (HasFailure())
            std::cerr << "agent log:\n" << Log();
        if (pid_ > 0)
            kill(pid_, SIGKILL), waitpid(pid_, nullptr, 0);
        close(listener_);
        close(x_server_);
        fs::remove_all(dir_);
    }

    // Runs talagent with `args` and the environment plus `env` ("NAME=VALUE"); its stderr goes
    // to the log.
    pid_t Spawn(std::vector<std::string> args, std::vector<std::string> env = {}) {
        args.insert(args.begin(), TALAGENT_PATH);
        env.push_back("FAKE_DIR=" + dir_.string());
        return wire_test::Spawn(args, env, dir_ / "out", dir_ / "log");
    }
    // talagent against the stand-in with fake programs; `extra` adds to or overrides the options.
    void Start(const std::vector<std::string>& extra = {}, std::vector<std::string> env = {}) {
        std::vector<std::string> args = Words("--server " + server_ + " --name pc-1 --x11vnc " +
                                              FAKE_X11VNC " --ask-program " FAKE_ASK " --display " +
                                              display_ + " --retry-min 0.05 --retry-max 0.2");
        args.insert(args.end(), extra.begin(), extra.end());
        if (std::find(args.begin(), args.end(), "--cert") == args.end())
            args.push_back("--insecure");
        pid_ = Spawn(args, std::move(env));
    }
    // The next control connection, if the agent makes one in time.
    std::unique_ptr<Peer> AcceptRaw() {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            return nullptr;
        return std::make_unique<Peer>(
            Peer::Adopt{accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)});
    }
    // The next control connection, in TLS with server_pem_ when set, read past its first line.
    std::unique_ptr<Peer> Accept() {
        auto peer = AcceptRaw();
        if (peer && !server_pem_.empty()) {
            EXPECT_TRUE(peer->Tls(server_pem_));
        }
        EXPECT_TRUE(peer && peer->Line() == "register pc-1\n");
        return peer;
    }
    // Accepts and registers the agent with open registration.
    std::unique_ptr<Peer> Registered() {
        auto peer = Accept();
        if (peer)
            peer->Send("registered\n");
        EXPECT_TRUE(peer && LogHas("registered as pc-1"));
        return peer;
    }
    int Wait() { return WaitExit(std::exchange(pid_, -1)); }
    void Stop() {
        kill(pid_, SIGTERM);
        EXPECT_EQ(Wait(), 0);
    }
    std::string Log() { return ReadFile(dir_ / "log"); }
    bool LogHas(const std::string& text) { return FileGets(dir_ / "log", text); }
    // The argv files the fake program `prefix` ("x11vnc" or "ask") left, named by its pid.
    std::vector<fs::path> Files(const std::string& prefix) {
        std::vector<fs::path> all;
        for (const auto& entry : fs::directory_iterator(dir_))
            if (entry.path().filename().string().starts_with(prefix + "."))
                all.push_back(entry.path());
        return all;
    }
    // The argvs the fake program `prefix` was started with, sorted.
    std::vector<std::vector<std::string>> Started(const std::string& prefix) {
        std::vector<std::vector<std::string>> all;
        for (const fs::path& file : Files(prefix)) {
            std::istringstream text(ReadFile(file));
            std::vector<std::string>& argv = all.emplace_back();
            for (std::string arg; std::getline(text, arg, '\0');)
                argv.push_back(arg);
        }
        std::sort(all.begin(), all.end());
        return all;
    }
    // A ping answered proves the agent has read and handled everything sent before it.
    void Sync(Peer& peer) {
        peer.Send("ping\n");
        EXPECT_EQ(peer.Line(), "pong\n");
    }

    const fs::path dir_ = fs::temp_directory_path() / ("talagent-test-" + std::to_string(getpid()));
    // A display of this test's own, so that tests run side by side do not share one.
    const int display_number_ = 20000 + getpid() % 10000;
    const std::string display_ = std::string(":").append(std::to_string(display_number_));
    int x_server_ = FakeXServer(display_number_);
    int listener_ = -1;
    std::string server_;
    pid_t pid_ = -1;
    fs::path server_pem_;  // the stand-in's key and certificate: set, it speaks TLS
};

// The key (131 bytes of 0xAA) and message of RFC 4231's sixth HMAC-SHA256 test case.
const std::string kRfcKey(262, 'a');
constexpr const char* kRfcNonce = "Test Using Larger Than Block-Size Key - Hash Key First";
constexpr const char* kRfcHmac = "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54";

TEST_F(AgentTest, ProvesItsKeyAnswersPingsAndRegistersAgainAfterADrop) {
    WriteFile(dir_ / "key",
              "# agent keys\nother-pc " + std::string(64, 'b') + "\npc-1 " + kRfcKey + "\n");
    Start({"--key-file", (dir_ / "key").string()});
    auto peer = Accept();
    ASSERT_TRUE(peer);
    peer->Send("challenge "s + kRfcNonce + "\n");
    EXPECT_EQ(peer->Line(), "proof "s + kRfcHmac + "\n");
    peer->Send("registered\n");
    EXPECT_TRUE(LogHas("registered as pc-1 (key proven)"));
    // Several pings in one packet, one split across two, a CR before the LF.
    peer->Send("ping\nping\r\npi");
    peer->Send("ng\n");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(peer->Line(), "pong\n") << i;
    pollfd more{peer->fd, POLLIN, 0};
    EXPECT_EQ(poll(&more, 1, 200), 0) << "a fourth pong";

    // Dropped: the agent comes back by itself, nothing of the last connection left over.
    peer.reset();
    peer = Accept();
    ASSERT_TRUE(peer);
    peer->Send("challenge "s + kRfcNonce + "\n");
    EXPECT_EQ(peer->Line(), "proof "s + kRfcHmac + "\n");
}

// A server that is busy for now is tried again, after waits that grow to a cap.
TEST_F(AgentTest, RetriesABusyServerWithGrowingCappedBackOff) {
    Start({"--retry-min", "0.2", "--retry-max", "0.8"});
    std::vector<Clock::time_point> accepted;
    for (int i = 0; i < 5; ++i) {
        auto peer = Accept();
        ASSERT_TRUE(peer) << "no connection " << i;
        accepted.push_back(Clock::now());
        if (i == 0)
            peer->Send("refused busy: 5000 agents\n");  // the others are dropped
    }
    EXPECT_TRUE(LogHas("refused for now: busy: 5000 agents"));
    // Each wait is drawn from the upper half of 0.2, 0.4, 0.8, 0.8 s (never below --retry-min),
    // as logged; the agent really waits that long before it connects again.
    const double lowest[] = {0.2, 0.2, 0.4, 0.4}, highest[] = {0.2, 0.4, 0.8, 0.8};
    const std::string log = Log(), mark = "connecting again in ";
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < accepted.size(); ++i) {
        at = log.find(mark, at);
        ASSERT_NE(at, std::string::npos) << "wait " << i;
        at += mark.size();
        const double wait = std::stod(log.substr(at));
        EXPECT_GE(wait, lowest[i]) << "wait " << i;
        EXPECT_LE(wait, highest[i]) << "wait " << i;
        const std::chrono::duration<double> gap = accepted[i + 1] - accepted[i];
        EXPECT_GE(gap.count(), wait - 0.05) << "wait " << i;
    }
    Stop();
}

TEST_F(AgentTest, RefusalsForGoodEndTheAgent) {
    // The reply to "register", whether the agent has a key file, what it logs.
    const std::tuple<std::string, bool, std::string> cases[] = {
        {"refused unknown name\n", false, "refused pc-1 for good: unknown name"},
        {"challenge 1234\n", false, "no --key-file"},
        {"challenge 1234\nrefused wrong key\n", true, "for good: wrong key"},
        {"refused\n", false, "(no reason given)"},
        {"refused tls-required\n", false, "only over TLS"},
    };
    WriteFile(dir_ / "key", std::string(64, 'c') + "\n", fs::perms::owner_read);
    for (const auto& [reply, key, log] : cases) {
        SCOPED_TRACE(reply);
        fs::remove(dir_ / "log");
        Start(key ? std::vector<std::string>{"--key-file", (dir_ / "key").string()}
                  : std::vector<std::string>{});
        auto peer = Accept();
        ASSERT_TRUE(peer);
        peer->Send(reply);
        EXPECT_TRUE(LogHas(log));
        EXPECT_EQ(Wait(), 3);
    }
}

// The agent speaks the line protocol only to a server whose certificate the deployment's CA
// issued for the --server host, IP address or DNS name: any other gets nothing but the TLS
// handshake, and the agent tries again. With a key file, it also drops a server that lists it
// without asking for the key.
TEST_F(AgentTest, SpeaksOnlyToTheServerItsCaVouchesFor) {
    WriteFile(dir_ / "key", std::string(64, 'c') + "\n");
    server_pem_ = Pki("ca/servers/localhost.pem");
    const std::vector<std::string> tls = {"--cert", Pki("ca/agents/pc-1.pem"), "--ca",
                                          Pki("ca/ca.pem")};
    std::vector<std::string> args = tls;
    args.insert(args.end(), {"--key-file", (dir_ / "key").string()});
    Start(args);
    // The server's key and certificate; empty: a server that speaks no TLS.
    for (const fs::path& pem : {Pki("other/servers/localhost.pem"),
                                Pki("ca/servers/elsewhere.example.pem"), fs::path()}) {
        SCOPED_TRACE(pem.string());
        auto peer = AcceptRaw();
        ASSERT_TRUE(peer);
        if (pem.empty()) {
            EXPECT_EQ(peer->Exactly(1), "\x16");  // a TLS handshake record
            peer->Client::Send("challenge 1234\n");
            EXPECT_EQ(peer->UntilClosed().find("register"), std::string::npos);
        } else {
            EXPECT_FALSE(peer->Tls(pem));
            EXPECT_EQ(peer->Line(), "");
        }
    }
    auto peer = Accept();
    ASSERT_TRUE(peer);
    peer->Send("registered\n");
    EXPECT_EQ(peer->Line(), "");  // dropped
    peer = Accept();
    ASSERT_TRUE(peer);
    peer->Send("challenge 1234\n");
    EXPECT_TRUE(peer->Line().starts_with("proof "));
    peer->Send("registered\n");
    EXPECT_TRUE(LogHas("registered as pc-1 (key proven)"));
    Stop();

    // The server named by DNS name, as its certificate holds it.
    args = tls;
    args.insert(args.end(), {"--server", "localhost:" + server_.substr(server_.find(':') + 1)});
    Start(args);
    EXPECT_TRUE(Accept());
}

// Orders that do not parse, or send the screen elsewhere than the agent's server, never reach
// x11vnc; well-formed ones start it with the session's right and the agent's TLS, CA, CRL and
// password; one that cannot be started is declined.
TEST_F(AgentTest, StartsX11vncOnlyForWellFormedOrdersToItsServer) {
    WriteFile(dir_ / "vncpasswd", "secret\n");
    fs::copy_file(FAKE_X11VNC, dir_ / "x11vnc");
    const std::string cert = Pki("ca/agents/pc-1.pem"), ca = Pki("ca/ca.pem");
    server_pem_ = Pki("ca/servers/localhost.pem");
    for (const bool crl : {false, true}) {
        SCOPED_TRACE(crl ? "with --crl" : "without --crl");
        std::vector<std::string> args = {"--cert",
                                         cert,
                                         "--ca",
                                         ca,
                                         "--password-file",
                                         (dir_ / "vncpasswd").string(),
                                         "--x11vnc",
                                         (dir_ / "x11vnc").string()};
        if (crl)
            args.insert(args.end(), {"--crl", Pki("ca/crl.pem")});
        Start(args);
        auto peer = Registered();
        ASSERT_TRUE(peer);
        if (!crl) {
            // One order a line; the last, too long to keep and split across sends, is dropped
            // whole.
            const std::string hostile =
                "connect\nconnect abc\nconnect 12 $(reboot):5900\nconnect 12 a+b:5900"
                "\nconnect 12 -evil:5900\nconnect 12 evil-.example:5900\nconnect 12 127.0.0.1"
                "\nconnect 12 127.0.0.1:0\nconnect 12 127.0.0.1:65536\nconnect 12  127.0.0.1:5900"
                "\nconnect 12 1.2.3.4.5:5900\nconnect 123456789012345678901\nconnect\t12"
                "\nconnect 12\0 x\nconnect 12 alice admin\nconnect 12 -alice view"
                "\nconnect 12 al:ce view\nconnect 12 alice view more\nconnect 12 alice"
                "\nCONNECT 12\nping now\nconnect 5 "s;
            peer->Send(hostile + std::string(300, 'a'));
            peer->Send(std::string(300, 'a') + ":5900\n");
            // Well formed, but to another host, or to another port of this one.
            peer->Send("connect 13 relay-2.example.net:5500\nconnect 14 127.0.0.1:1\n");
            Sync(*peer);
            EXPECT_EQ(Count(Log(), "ignoring a line"), Count(hostile, "\n") + 1);
            EXPECT_TRUE(Started("x11vnc").empty());
        }
        // The orders of older servers (control, anonymous) and of this one.
        peer->Send("connect 77\nconnect 78 " + server_ + "\nconnect 79 alice view\n" +
                   "connect 80 - control\n");
        ASSERT_TRUE(Eventually([&] { return Started("x11vnc").size() == 4; }));
        const auto argv = [&](const std::string& id, bool view) {
            return Words(
                "-display " + display_ + " -rfbport 0 -once -timeout 30 -noxdamage -nopw " +
                "-connect_or_exit repeater=ID:" + id + "+" + server_ + (view ? " -viewonly" : "") +
                " -ssl " + cert + " -sslverify " + ca +
                (crl ? " -sslCRL " + Pki("ca/crl.pem").string() : "") +
                " -env X11VNC_DISABLE_SSL_CLIENT_MODE=1 -env SSL_INIT_TIMEOUT=30" +
                " -vencrypt nodh:only -anontls never -passwdfile " + (dir_ / "vncpasswd").string());
        };
        EXPECT_EQ(Started("x11vnc"), (std::vector{argv("77", false), argv("78", false),
                                                  argv("79", true), argv("80", false)}));
        for (const fs::path& file : Files("x11vnc"))
            fs::remove(file);
        Stop();
    }
    // x11vnc gone since the agent started: the order is declined at once.
    server_pem_.clear();
    Start({"--x11vnc", (dir_ / "x11vnc").string()});
    auto peer = Registered();
    ASSERT_TRUE(peer);
    fs::remove(dir_ / "x11vnc");
    peer->Send("connect 81\n");
    EXPECT_EQ(peer->Line(), "declined 81 failed\n");
}

// Sessions at once are bounded and reaped; stopping the agent ends those still open.
TEST_F(AgentTest, BoundsSessionsReapsThemAndEndsThemWhenStopped) {
    Start({"--max-sessions", "2"}, {"FAKE_X11VNC_SECONDS=3"});
    auto peer = Registered();
    ASSERT_TRUE(peer);
    // A second order for an open session is ignored; one past the limit is declined.
    peer->Send("connect 1\nconnect 1\nconnect 2\nconnect 3\n");
    EXPECT_EQ(peer->Line(), "declined 3 busy\n");
    Sync(*peer);
    // Pings are answered while the sessions run; once they end, their places are free again.
    ASSERT_TRUE(LogHas("session 2 ended"));
    ASSERT_TRUE(LogHas("session 1 ended"));
    for (const fs::path& file : Files("x11vnc"))
        fs::remove(file);
    peer->Send("connect 4\nconnect 5\n");
    ASSERT_TRUE(Eventually([&] { return Started("x11vnc").size() == 2; }));
    Sync(*peer);  // and nothing declined
    // Stopped while 4 and 5 run: they end with it, and no x11vnc outlives it.
    Stop();
    EXPECT_TRUE(LogHas("session 5 ended: x11vnc ended by signal 15"));
    for (const fs::path& file : Files("x11vnc"))
        EXPECT_NE(kill(std::stoi(file.extension().string().substr(1)), 0), 0) << "x11vnc outlived";
}

// The X server went away after the agent started: each order is answered at once, in
// x11vnc's place, with an RFB refusal in the viewer's own version that says why.
TEST_F(AgentTest, TellsTheViewerAtOnceWhenItsDisplayIsGone) {
    Start({"--ask"});
    auto peer = Registered();
    ASSERT_TRUE(peer);
    close(std::exchange(x_server_, -1));
    const int relay = listener_;  // the session connection comes to the agent's server
    for (const auto& [version, no_types] :
         {std::pair{"RFB 003.008\n"s, "\0"s}, std::pair{"RFB 003.003\n"s, "\0\0\0\0"s}}) {
        SCOPED_TRACE(version);
        const std::string id = std::to_string(4700 + version[10]);
        peer->Send("connect " + id + " alice control\n");
        pollfd p{relay, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        Peer viewer(Peer::Adopt{accept4(relay, nullptr, nullptr, SOCK_CLOEXEC)});
        EXPECT_EQ(viewer.Exactly(262),
                  "ID:" + id + std::string(250 - 3 - id.size(), '\0') + "RFB 003.008\n");
        viewer.Send(version);
        EXPECT_EQ(viewer.Exactly(no_types.size()), no_types);
        const std::string length = viewer.Exactly(4);
        ASSERT_EQ(length.size(), 4u);
        const std::string reason = viewer.UntilClosed();
        EXPECT_EQ(reason.size(), static_cast<unsigned char>(length[3]) + 0u);
        EXPECT_NE(reason.find("no X server runs on display " + display_), std::string::npos);
        viewer.Close();
        EXPECT_TRUE(LogHas("session " + id + ": the viewer was told that the display is gone"));
    }
    EXPECT_TRUE(Started("ask").empty());
    EXPECT_TRUE(Started("x11vnc").empty());
}

// The question names the operator and the right; any answer but Allow declines the order, and
// an order naming no proven operator never raises the question.
TEST_F(AgentTest, AsksFirstAndKeepsAnsweringPings) {
    const struct {
        std::string order;
        std::vector<std::string> env;  // the dialog's: its answer, how long it stays
        std::string question;          // "": no dialog
        bool started;                  // whether x11vnc starts
    } cases[] = {
        {"alice control",
         {"FAKE_ASK_STATUS=101", "FAKE_ASK_SECONDS=1"},
         "alice wants to control this screen.",
         true},
        {"op@example.org view",
         {"FAKE_ASK_STATUS=102"},
         "op@example.org wants to see this screen.",
         false},
        {"alice view", {"FAKE_ASK_STATUS=0"}, "alice wants to see this screen.", false},
        {"alice view", {"FAKE_ASK_STATUS=1"}, "alice wants to see this screen.", false},
        // A dialog that outstays its own time-out is ended by the agent.
        {"alice view", {"FAKE_ASK_SECONDS=60"}, "alice wants to see this screen.", false},
        {"- control", {}, "", false},
        {"", {}, "", false},
    };
    for (const auto& [order, env, question, started] : cases) {
        SCOPED_TRACE(order + " " + (env.empty() ? "" : env.back()));
        for (const auto& entry : fs::directory_iterator(dir_))
            fs::remove(entry.path());
        Start({"--ask", "--ask-timeout", "1"}, env);
        auto peer = Registered();
        ASSERT_TRUE(peer);
        peer->Send("connect 9" + (order.empty() ? "" : " " + order) + "\n");
        if (!question.empty()) {
            ASSERT_TRUE(Eventually([&] { return Started("ask").size() == 1; }));
            if (env.back().starts_with("FAKE_ASK_SECONDS"))
                Sync(*peer);  // while the question is open
            EXPECT_EQ(Started("ask")[0],
                      (std::vector<std::string>{"-display", display_, "-center", "-title",
                                                "Remote support", "-buttons", "Allow:101,Deny:102",
                                                "-default", "Deny", "-timeout", "1", question}));
        }
        if (started) {
            EXPECT_TRUE(Eventually([&] { return Started("x11vnc").size() == 1; }));
        } else {
            EXPECT_EQ(peer->Line(), "declined 9 denied\n");
        }
        Sync(*peer);
        EXPECT_EQ(Started("x11vnc").size(), started ? 1u : 0u);
        EXPECT_EQ(Started("ask").size(), question.empty() ? 0u : 1u);
        Stop();
    }
}

TEST_F(AgentTest, RefusesABadSetUpWithAMessage) {
    const auto secret = fs::perms::owner_read | fs::perms::owner_write;
    WriteFile(dir_ / "open-key", std::string(64, 'd'), secret | fs::perms::group_read);
    WriteFile(dir_ / "short-key", std::string(62, 'd'));
    WriteFile(dir_ / "other-key", "other-pc " + std::string(64, 'd'));
    WriteFile(dir_ / "cert-only.pem", "-----BEGIN CERTIFICATE-----\n");
    WriteFile(dir_ / "open.pem", "-----BEGIN PRIVATE KEY-----\n-----BEGIN CERTIFICATE-----\n",
              secret | fs::perms::others_read);
    // Arguments split at blanks; nothing here finds an x11vnc on PATH unless it is named.
    const std::string base = "--server " + server_ + " --name a ", open = base + "--insecure ",
                      fake = open + "--x11vnc " FAKE_X11VNC " ", d = dir_.string() + "/",
                      ca = Pki("ca/ca.pem"),
                      certified = "--server " + server_ + " --name pc-1 --x11vnc " FAKE_X11VNC +
                                  " --cert " + Pki("ca/agents/pc-1.pem").string() + " ";
    const std::tuple<std::string, int, std::string> cases[] = {
        {"", 2, "--server HOST:PORT is required"},
        {"--server " + server_, 2, "--name NAME is required"},
        {"--server 127.0.0.1:99999 --name a", 2, "is not HOST:PORT"},
        {"--server " + server_ + " --name p\u200Bc --insecure", 2, "invisible character U+200B"},
        {base, 2, "give --cert FILE"},
        {open + "--cert x", 2, "--insecure excludes"},
        {base + "--cert x", 2, "--cert needs --ca"},
        {open + "--display remote:0", 2, "local display"},
        {open + "--max-sessions 0", 2, "1 to 64"},
        {open + "--frobnicate", 2, "unknown argument"},
        {open + "--key-file", 2, "needs a value"},
        {open, 1, "x11vnc is not on PATH"},
        {open + "--x11vnc /nonexistent", 1, "not an executable program"},
        {fake + "--key-file " + d + "missing", 1, "cannot open"},
        {fake + "--key-file " + d + "open-key", 1, "chmod 600"},
        {fake + "--key-file " + d + "short-key", 1, "for 32 to 512 bytes"},
        {fake + "--key-file " + d + "other-key", 1, "no line holds a key for 'a'"},
        {base + "--x11vnc " FAKE_X11VNC " --ca " + ca + " --cert " + d + "cert-only.pem", 1,
         "both a PEM certificate and its"},
        {base + "--x11vnc " FAKE_X11VNC " --ca " + ca + " --cert " + d + "open.pem", 1,
         "chmod 600"},
        {certified + "--ca " + d + "missing", 1, "--ca: cannot read"},
        {certified + "--ca " + d + "cert-only.pem", 1, "no certificate in it"},
        {certified + "--ca " + ca + " --crl " + ca, 1, "not a revocation list"},
        {fake + "--ask --ask-program /nonexistent", 1, "--ask-program"},
        {fake + "--display :" + std::to_string(display_number_ + 10000), 1,
         "no X server answers on display"},
    };
    for (const auto& [args, status, message] : cases) {
        SCOPED_TRACE(message);
        fs::remove(dir_ / "log");
        pid_ = Spawn(Words(args), {"PATH=/nonexistent"});
        EXPECT_EQ(Wait(), status);
        EXPECT_NE(Log().find(message), std::string::npos) << Log();
    }
    pid_ = Spawn({"--help"});
    EXPECT_EQ(Wait(), 0);
    EXPECT_NE(ReadFile(dir_ / "out").find("Usage: talagent"), std::string::npos);
}

// What the agent says of its --cert file before serving, at times around its two days.
TEST(AgentCertificate, RefusesAFileThatCannotServeAndWarnsOfOneViewersWillRefuse) {
    const fs::path dir = fs::path(testing::TempDir()) / "agent-certificates";
    fs::create_directories(dir);
    const auto [key, cert] = MakeCertificate(dir, "pc-1");
    const auto [other_key, other_cert] = MakeCertificate(dir, "pc-2");
    const auto [locked_key, locked_cert] = MakeCertificate(dir, "pc-3", true);
    const std::time_t now = std::time(nullptr), day = 24 * 3600;
    // The file, the --name, the time, parts of the error and of the warning expected (or none).
    const std::tuple<std::string, std::string, std::time_t, std::string, std::string> cases[] = {
        {key + cert, "pc-1", now, "", ""},
        {cert + key, "pc-1", now + day, "", ""},
        // Listed names are bytes: a certificate for pc-1 is not for PC-1, nor for pc-2.
        {key + cert, "PC-1", now, "", "the certificate is not for 'PC-1'"},
        {key + cert, "pc-2", now, "", "the certificate is not for 'pc-2'"},
        {key + cert, "pc 1", now, "cannot serve --name 'pc 1'", ""},
        {key + cert, "pc-1", now + 3 * day, "", "the certificate expired on"},
        {key + cert, "pc-1", now - day, "", "valid only from"},
        {other_key + cert, "pc-1", now, "not its certificate's", ""},
        {locked_key + locked_cert, "pc-3", now, "unencrypted", ""},
        {cert, "pc-1", now, "does not hold both", ""},
        {key, "pc-1", now, "does not hold both", ""},
    };
    for (const auto& [pem, name, at, error, warning] : cases) {
        SCOPED_TRACE(name + ": " + error + warning);
        const talagent::CertificateCheck check = talagent::CheckCertificate(pem, name, at);
        EXPECT_NE(check.error.find(error), std::string::npos) << check.error;
        EXPECT_EQ(check.error.empty(), error.empty()) << check.error;
        ASSERT_EQ(check.warnings.size(), warning.empty() ? 0u : 1u);
        if (!warning.empty()) {
            EXPECT_NE(check.warnings[0].find(warning), std::string::npos) << check.warnings[0];
        }
    }
}

}  // namespace
