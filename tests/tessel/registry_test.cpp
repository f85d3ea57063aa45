// The provider registry: built-in table, look-up, replacement and the process-wide instance.
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tessel/providers/deepseek.h"
#include "tessel/providers/openai.h"
#include "tessel/providers/provider.h"

namespace orvane::tessel::providers {
namespace {

class NamedProvider : public OpenAIProvider {
 public:
  explicit NamedProvider(std::string name) : OpenAIProvider("k", "m", {}), name_(std::move(name)) {}
  std::string Name() override { return name_; }

 private:
  std::string name_;
};

TEST(ProviderRegistry, BuiltInTable) {
  auto all = NewProviderRegistry();
  EXPECT_EQ(all->names(),
            (std::vector<std::string>{"anthropic", "cohere", "deepseek", "groq", "mistral", "ollama", "openai"}));

  auto some = NewProviderRegistry({"openai", "nosuch"});
  EXPECT_EQ(some->names(), std::vector<std::string>{"openai"});
  for (const char* name : {"openai", "azure-openai", "anthropic", "groq", "ollama", "deepseek"}) {
    EXPECT_TRUE(some->GetProviderConfig(name).has_value()) << name;
  }
  EXPECT_FALSE(some->GetProviderConfig("openrouter").has_value());
  EXPECT_FALSE(some->Get("azure-openai", "k", "m", {}).ok());

  auto openai = some->GetProviderConfig("openai");
  EXPECT_EQ(openai->Type, "openai");
  EXPECT_EQ(openai->AuthHeader, "Authorization");
  EXPECT_EQ(openai->AuthPrefix, "Bearer ");
  EXPECT_EQ(openai->RequiredHeaders, (HeaderMap{{"Content-Type", "application/json"}}));
  EXPECT_TRUE(openai->SupportsSchema);
  EXPECT_TRUE(openai->SupportsStreaming);
  auto anthropic = some->GetProviderConfig("anthropic");
  EXPECT_EQ(anthropic->AuthHeader, "x-api-key");
  EXPECT_EQ(anthropic->RequiredHeaders.at("anthropic-version"), "2023-06-01");
  auto ollama = some->GetProviderConfig("ollama");
  EXPECT_EQ(ollama->Type, "custom");
  EXPECT_FALSE(ollama->SupportsSchema);
  EXPECT_NE(ollama->Endpoint.find(":11434/api/generate"), std::string::npos);
  EXPECT_EQ(some->GetProviderConfig("azure-openai")->AuthHeader, "api-key");

  ProviderConfig custom;
  custom.Name = "x";
  some->RegisterProviderConfig("azure-openai", custom);
  EXPECT_EQ(some->GetProviderConfig("azure-openai")->Name, "x");
}

TEST(ProviderRegistry, NamesMatchExactly) {
  auto r = NewProviderRegistry();
  for (const char* name : {"cerebras", "OpenAI", ""}) {
    auto p = r->Get(name, "k", "m", {});
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), std::string("unknown provider: ") + name);
  }
  auto p = r->Get("openai", "k", "gpt-4o", {});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->Name(), "openai");
}

TEST(ProviderRegistry, RegistrationUnderAnExistingNameReplacesIt) {
  auto r = NewProviderRegistry();
  auto before = r->Get("deepseek", "k", "deepseek-chat", {});
  ASSERT_TRUE(before.ok());
  r->Register("deepseek", [](const std::string&, const std::string&, const HeaderMap&) {
    return std::make_shared<NamedProvider>("service-deepseek");
  });
  auto after = r->Get("deepseek", "k", "deepseek-chat", {});
  ASSERT_TRUE(after.ok());
  EXPECT_EQ((*after)->Name(), "service-deepseek");
  EXPECT_EQ((*before)->Name(), "deepseek") << "providers built earlier are untouched";
  EXPECT_NE(dynamic_cast<DeepSeekProvider*>(before->get()), nullptr);
}

TEST(ProviderRegistry, EveryGetBuildsANewInstance) {
  auto r = NewProviderRegistry();
  auto a = r->Get("openai", "k", "gpt-4-turbo", {});
  auto b = r->Get("openai", "k", "gpt-4-turbo", {});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->get(), b->get());
  (*a)->SetOption("temperature", 0.1);
  auto* bo = dynamic_cast<OpenAIProvider*>(b->get());
  ASSERT_NE(bo, nullptr);
  EXPECT_EQ(bo->options().count("temperature"), 0u);
}

TEST(ProviderRegistry, ConstructorRunsOutsideTheLock) {
  auto r = NewProviderRegistry({"openai"});
  std::weak_ptr<ProviderRegistry> weak = r;
  // A constructor that registers into the same registry would deadlock under the lock.
  r->Register("nested", [weak](const std::string&, const std::string&, const HeaderMap&) {
    if (auto reg = weak.lock()) {
      reg->Register("made-by-nested", [](const std::string&, const std::string&, const HeaderMap&) {
        return std::make_shared<NamedProvider>("inner");
      });
    }
    return std::make_shared<NamedProvider>("nested");
  });
  auto p = r->Get("nested", "k", "m", {});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->Name(), "nested");
  EXPECT_TRUE(r->Get("made-by-nested", "k", "m", {}).ok());
}

TEST(ProviderRegistry, ConstructorReceivesItsArguments) {
  auto r = NewProviderRegistry({"none"});
  std::string seenKey, seenModel;
  HeaderMap seenHeaders;
  r->Register("spy", [&](const std::string& key, const std::string& model, const HeaderMap& headers) {
    seenKey = key;
    seenModel = model;
    seenHeaders = headers;
    return std::make_shared<NamedProvider>("spy");
  });
  ASSERT_TRUE(r->Get("spy", "the-key", "the-model", {{"h", "v"}}).ok());
  EXPECT_EQ(seenKey, "the-key");
  EXPECT_EQ(seenModel, "the-model");
  EXPECT_EQ(seenHeaders, (HeaderMap{{"h", "v"}}));
}

TEST(DefaultRegistry, MadeOnceForAllThreads) {
  std::vector<ProviderRegistry*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = GetDefaultRegistry().get(); });
  }
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  std::set<std::string> names;
  for (const auto& n : GetDefaultRegistry()->names()) names.insert(n);
  for (const char* builtin : {"openai", "anthropic", "groq", "ollama", "mistral", "cohere", "deepseek"}) {
    EXPECT_TRUE(names.count(builtin)) << builtin;
  }
}

TEST(DefaultRegistry, ProgramStartRegistrationsAddOpenRouter) {
  registerBuiltinProviders();
  auto p = GetDefaultRegistry()->Get("openrouter", "k", "m", {});
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ((*p)->Name(), "openrouter");
  EXPECT_FALSE(NewProviderRegistry()->Get("openrouter", "k", "m", {}).ok()) << "only the default registry gets it";
}

TEST(ProviderHeaders, RedactedCopyForLogs) {
  HeaderMap h{{"Authorization", "Bearer x"}, {"X-API-KEY", "y"}, {"apikey", "z"}, {"X-Keyed", "kept"}};
  EXPECT_EQ(redactHeaderMap(h), (HeaderMap{{"Authorization", kRedactedMark},
                                           {"X-API-KEY", kRedactedMark},
                                           {"apikey", kRedactedMark},
                                           {"X-Keyed", "kept"}}));
}

}  // namespace
}  // namespace orvane::tessel::providers
