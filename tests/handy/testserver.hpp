// A tiny HTTP peer on 127.0.0.1 (port chosen by the system) for client and server tests.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {

// Reads what arrives until the peer stops sending (end of headers plus Content-Length).
inline std::string leseAnfrage(int fd) {
  std::string daten;
  char puffer[4096];
  for (;;) {
    auto kopfEnde = daten.find("\r\n\r\n");
    if (kopfEnde != std::string::npos) {
      std::size_t laenge = 0;
      auto cl = daten.find("Content-Length: ");
      if (cl != std::string::npos && cl < kopfEnde) laenge = std::stoul(daten.substr(cl + 16));
      if (daten.size() >= kopfEnde + 4 + laenge) return daten;
    }
    ssize_t n = ::recv(fd, puffer, sizeof puffer, 0);
    if (n <= 0) return daten;
    daten.append(puffer, static_cast<std::size_t>(n));
  }
}

// Answers every connection with one fixed response after an optional delay; a negative
// delay means it never answers.
class HttpPeer {
 public:
  explicit HttpPeer(std::string antwort, std::chrono::milliseconds verzoegerung = {})
      : antwort_(std::move(antwort)), verzoegerung_(verzoegerung) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    faden_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string anfrage = leseAnfrage(c);
        {
          std::lock_guard<std::mutex> g(m_);
          anfragen_.push_back(anfrage);
        }
        if (verzoegerung_ < std::chrono::milliseconds::zero()) {
          offen_.push_back(c);  // never answers; closed at the end
          continue;
        }
        std::this_thread::sleep_for(verzoegerung_);
        ::send(c, antwort_.data(), antwort_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~HttpPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    faden_.join();
    for (int c : offen_) ::close(c);
  }
  int port() const { return port_; }
  std::vector<std::string> anfragen() {
    std::lock_guard<std::mutex> g(m_);
    return anfragen_;
  }

  static std::string ok(const std::string& koerper, int code = 200) {
    return "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: " + std::to_string(koerper.size()) +
           "\r\nConnection: close\r\n\r\n" + koerper;
  }

 private:
  std::string antwort_;
  std::chrono::milliseconds verzoegerung_;
  int fd_ = -1;
  int port_ = 0;
  std::thread faden_;
  std::mutex m_;
  std::vector<std::string> anfragen_;
  std::vector<int> offen_;
};

}  // namespace velmora::test
