// Connecting, the small operations, and the renewal of tokens.
#include <algorithm>
#include <thread>

#include "gdrive/endpoints.h"
#include "tests/plugin/drive/drive_fixture.h"

namespace {

using SessionTest = DriveTest;

TEST_F(SessionTest, ConnectingAsksForTheAccountAndTheRootAndNothingElse) {
  const auto fresh = NewDrive();
  Connect(*fresh);
  EXPECT_EQ(Requests(), 2);
  EXPECT_EQ(Requests("drive.about.get.v2"), 1);
  EXPECT_EQ(LastRequest("drive.files.get").path, "/drive/v3/files/" + root);
  EXPECT_EQ(LastRequest("drive.files.get").headers.at("authorization").substr(0, 7), "Bearer ");
}

TEST_F(SessionTest, TheModuleIsNamedAndTheCursorComesFromTheProfile) {
  EXPECT_EQ(profile.AskedModule(), "Vormlane3_google.dll_3.6.344.0");
  profile.Set("lastchangeid", "4711");
  const auto fresh = NewDrive();
  Connect(*fresh);
  char buffer[1024];
  int length = sizeof(buffer);
  ASSERT_EQ(fresh->GetCredential(buffer, &length), AERROR::SUCCESS);
  const auto writes = profile.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].key + "=" + writes[0].value, "lastchangeid=4711");
  EXPECT_EQ(writes[1].key + "=" + writes[1].value, std::string("pid=") + kProfile);
  for (const auto& write : writes) {
    EXPECT_EQ(write.profile, kProfile);
    EXPECT_EQ(write.flag, 1);
  }
}

TEST_F(SessionTest, AWrongCredentialFailsAndLeavesTheSessionUnconnected) {
  const auto fresh = NewDrive();
  for (const char* credential : {"", "{", "[1", "nonsense", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(fresh->Connect(&authoriser, credential), AERROR::AUTH_FAILED);
  }
  char buffer[16];
  int length = sizeof(buffer);
  EXPECT_EQ(fresh->GetCredential(buffer, &length), AERROR::FS_NEED_AUTHORIZE);
  EXPECT_EQ(Requests(), 0);
}

TEST_F(SessionTest, ConnectSucceedsThoughTheServiceDoesNotAnswer) {
  Fault("*", "reset-before", 0, 2);
  const auto fresh = NewDrive();
  Connect(*fresh);
  service.ClearFaults();
  ItemList list;
  EXPECT_EQ(fresh->GetFileList(root.c_str(), &list, nullptr), AERROR::SUCCESS);
}

TEST_F(SessionTest, TheClientIdTravelsWithEveryRequest) {
  const std::string credential = R"({"results": {"access_token": ")" + service.AccessToken() +
                                 R"("}, "args": {"client_id": "abc", "other": "x"}})";
  ASSERT_EQ(drive->Connect(&authoriser, credential.c_str()), AERROR::SUCCESS);
  (void)Names(root);
  EXPECT_NE(Query("drive.files.list").find("cid=abc"), std::string::npos);
  EXPECT_EQ(Query("drive.files.list").find("other"), std::string::npos);
}

TEST_F(SessionTest, NothingIsAskedBeforeConnect) {
  const auto fresh = NewDrive();
  ItemList list;
  ChangeSink sink;
  Fetched fetched;
  CachedFile cache("x");
  auto record = Record("x", "id");
  const auto handle = std::make_shared<_FS_HANDLE>();
  EXPECT_EQ(fresh->GetFileList("root", &list, nullptr), AERROR::FAILED);
  EXPECT_EQ(fresh->GetFileInfo("id", &record, nullptr), AERROR::FAILED);
  EXPECT_EQ(fresh->Rename("id", "new", &record, nullptr), AERROR::FAILED);
  EXPECT_EQ(fresh->Move("id", "to", &record, nullptr), AERROR::FAILED);
  EXPECT_EQ(fresh->CreateDirectory("id", &record, nullptr), AERROR::FAILED);
  EXPECT_EQ(fresh->Delete(&record, nullptr), AERROR::FAILED);
  EXPECT_EQ(fresh->SetFileTime("id", "", "", "", &record, nullptr), AERROR::FAILED);
  EXPECT_EQ(fresh->Read("id", 0, 1, handle, &fetched, nullptr), AERROR::FAILED);
  EXPECT_EQ(fresh->Upload("id", handle, &cache, &record, kUploadDefault, nullptr), AERROR::FAILED);
  EXPECT_EQ(fresh->GetChanges(&sink, nullptr), AERROR::FAILED);
  EXPECT_EQ(fresh->SetChangesCallback(&sink), AERROR::FAILED);
  unsigned long long total = 0;
  EXPECT_EQ(fresh->GetQuota(&total, &total), AERROR::FS_NEED_AUTHORIZE);
  EXPECT_EQ(Requests(), 0);
}

TEST_F(SessionTest, NullArgumentsAreRefused) {
  auto record = Record("x", "id");
  int length = 1;
  char byte;
  EXPECT_EQ(drive->GetFileList(nullptr, nullptr, nullptr), AERROR::INVALID_PARAMETER);
  EXPECT_EQ(drive->GetFileInfo(nullptr, &record, nullptr), AERROR::INVALID_PARAMETER);
  EXPECT_EQ(drive->GetFileInfo("id", nullptr, nullptr), AERROR::INVALID_PARAMETER);
  EXPECT_EQ(drive->Rename("id", nullptr, &record, nullptr), AERROR::INVALID_PARAMETER);
  EXPECT_EQ(drive->Move("id", nullptr, &record, nullptr), AERROR::INVALID_PARAMETER);
  EXPECT_EQ(drive->CreateDirectory("id", nullptr, nullptr), AERROR::INVALID_PARAMETER);
  EXPECT_EQ(drive->DeleteDirectory(nullptr, nullptr), AERROR::INVALID_PARAMETER);
  EXPECT_EQ(drive->Read("id", 0, 1, nullptr, nullptr, nullptr), AERROR::FILE_READ_FAILED);
  EXPECT_EQ(drive->Upload("id", nullptr, nullptr, &record, kUploadDefault, nullptr),
            AERROR::INVALID_PARAMETER);
  EXPECT_EQ(drive->GetChanges(nullptr, nullptr), AERROR::INVALID_PARAMETER);
  EXPECT_EQ(drive->SetChangesCallback(nullptr), AERROR::INVALID_PARAMETER);
  EXPECT_EQ(drive->GetRootID(&byte, nullptr), AERROR::ACCESS_DENIED);
  EXPECT_EQ(drive->GetCredential(&byte, nullptr), AERROR::INVALID_PARAMETER);
  EXPECT_EQ(drive->GetUserInfo(nullptr, &length), AERROR::INVALID_PARAMETER);
  EXPECT_EQ(drive->SetOpt(nullptr, nullptr), AERROR::SUCCESS);
  drive->FreeMsg(nullptr);
  EXPECT_EQ(Requests(), 0);
}

/// The room that a buffer must have is counted without the terminator that is written all the same.
void ExpectBufferRule(const std::string& text, const std::function<AERROR(char*, int*)>& fill) {
  std::string buffer(text.size() + 2, '#');
  int length = static_cast<int>(text.size()) - 1;
  EXPECT_EQ(fill(buffer.data(), &length), AERROR::INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, static_cast<int>(text.size()));
  EXPECT_EQ(buffer, std::string(text.size() + 2, '#'));
  EXPECT_EQ(fill(buffer.data(), &length), AERROR::SUCCESS);
  EXPECT_EQ(length, static_cast<int>(text.size()));
  EXPECT_EQ(buffer, text + '\0' + '#');
}

TEST_F(SessionTest, TextsAreCopiedByTheBufferRule) {
  const std::string credential = Credential(service.AccessToken());
  ASSERT_EQ(drive->Connect(&authoriser, credential.c_str()), AERROR::SUCCESS);
  const std::string name = service.Item(root)["owners"][0]["displayName"].asString();
  ExpectBufferRule("virtual_root", [&](char* b, int* n) { return drive->GetRootID(b, n); });
  ExpectBufferRule(credential, [&](char* b, int* n) { return drive->GetCredential(b, n); });
  ExpectBufferRule(name + "(" + emulator::kDemoUser + ")",
                   [&](char* b, int* n) { return drive->GetUserInfo(b, n); });
  const auto fresh = NewDrive();
  ExpectBufferRule("()", [&](char* b, int* n) { return fresh->GetUserInfo(b, n); });
}

TEST_F(SessionTest, TheTopOfTheDriveIsTheRootOnlyWhenNothingVirtualIsShown) {
  const auto rootId = [&](const char* shared, const char* team) {
    const std::string values = std::string(R"({"values": {"show_shared": {"value": )") + shared +
                               R"(}, "use_team_drive": {"value": )" + team + "}}}";
    EXPECT_EQ(drive->SetOpt("option_fields", values.c_str()), AERROR::SUCCESS);
    char buffer[64];
    int length = sizeof(buffer);
    EXPECT_EQ(drive->GetRootID(buffer, &length), AERROR::SUCCESS);
    return std::string(buffer);
  };
  EXPECT_EQ(rootId("true", "true"), kVirtualRoot);
  EXPECT_EQ(rootId("false", "true"), kVirtualRoot);
  EXPECT_EQ(rootId("true", "false"), kVirtualRoot);
  EXPECT_EQ(rootId("false", "false"), root);
}

TEST_F(SessionTest, OfManyRequestsThatMeetAnExpiredTokenOneRenews) {
  constexpr int kThreads = 16;
  service.ExpireTokens();
  authoriser.onRenew = [this](auto&&...) {
    // All of them have been turned away before the renewal ends, so that all wait for it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Requests() < kThreads && std::chrono::steady_clock::now() < end) {
      std::this_thread::yield();
    }
    return Credential(service.AccessToken());
  };
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      ItemList list;
      if (List(root, &list) == AERROR::SUCCESS) ++succeeded;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(succeeded, kThreads);
  EXPECT_EQ(authoriser.renewals, 1);
  EXPECT_EQ(authoriser.outstanding, 0);
}

TEST_F(SessionTest, ATokenIsRenewedAtMostOnceIn1860Seconds) {
  service.ExpireTokens();
  EXPECT_EQ(Names(root).size(), 0u);
  EXPECT_EQ(authoriser.renewals, 1);
  service.ExpireTokens();
  ItemList list;
  clock.Advance(std::chrono::seconds(1859));
  EXPECT_EQ(List(root, &list), AERROR::FAILED);
  EXPECT_EQ(authoriser.renewals, 1);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(List(root, &list), AERROR::SUCCESS);
  EXPECT_EQ(authoriser.renewals, 2);
}

TEST_F(SessionTest, ARenewalThatFailsEndsTheRequest) {
  const std::vector<Authoriser::OnRenew> failures{
      [](auto&&...) { return std::nullopt; }, [](auto&&...) { return "not a document"; },
      [](auto&&...) -> std::optional<std::string> { throw std::runtime_error("cancelled"); }};
  service.ExpireTokens();
  for (const auto& failure : failures) {
    authoriser.onRenew = failure;
    ItemList list;
    EXPECT_EQ(List(root, &list), AERROR::FAILED);
    EXPECT_EQ(authoriser.outstanding, 0);
    clock.Advance(std::chrono::seconds(1860));
  }
  EXPECT_EQ(authoriser.renewals, 3);
}

TEST_F(SessionTest, TheHostMayUseTheDriveWhileItRenews) {
  service.ExpireTokens();
  AERROR inner = AERROR::SUCCESS;
  authoriser.onRenew = [&](IProtocol_V2* protocol, const char* credential) {
    EXPECT_NE(std::string(credential).find("access_token"), std::string::npos);
    _FS_FILE_V2 record;
    inner = protocol->GetFileInfo(root.c_str(), &record, nullptr);
    return Credential(service.AccessToken());
  };
  EXPECT_EQ(Names(root).size(), 0u);
  EXPECT_EQ(inner, AERROR::FAILED);
}

TEST(EndpointTest, OnlyEncryptedOrLoopbackAddressesAreTaken) {
  const std::pair<const char*, bool> cases[] = {
      {"https://drive.example", true},
      {"https://drive.example:8443/base", true},
      {"http://127.0.0.1:80", true},
      {"http://127.8.9.10", true},
      {"http://[::1]:8080", true},
      {"http://localhost:1", true},
      {"http://drive.example", false},
      {"http://127.0.0.1.example", false},
      {"http://10.0.0.1", false},
      {"http://[::2]", false},
      {"http://127.0.0.1@drive.example", false},
      {"https://user:secret@drive.example", false},
      {"https://drive.example?x=", false},
      {"https://drive.example#", false},
      {"ws://127.0.0.1", false},
      {"file:///etc/passwd", false},
      {"https://", false},
      {"127.0.0.1", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) {
    EXPECT_EQ(IsAllowedEndpoint(url, "http"), allowed) << url;
  }
  EXPECT_TRUE(IsAllowedEndpoint("ws://127.0.0.1:9/", "ws"));
  EXPECT_TRUE(IsAllowedEndpoint("wss://push.example/", "ws"));
  EXPECT_FALSE(IsAllowedEndpoint("ws://push.example/", "ws"));
}

}  // namespace
