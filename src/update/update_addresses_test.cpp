#include "update/update_addresses.h"

#include "core/config.h"
#include "core/deployment.h"
#include "support/scoped_home.h"
#include "update/full_update_setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace fotaro::update {
namespace {

const char* const VARIABLES[] = {"FOTARO_UPDATE_SERVER_URL", "FOTARO_FULL_UPDATE_URL", "FOTARO_FULL_UPDATE_SIG_URL",
                                 "FOTARO_FULL_UPDATE_BASE_URL"};

class UpdateAddresses : public ::testing::Test {
protected:
    UpdateAddresses() {
        for (const char* name : VARIABLES) ::unsetenv(name);
        DeploymentSettings settings;
        settings.admin_server_url = "https://Admin.Example.com";
        deployment.emplace(settings);
    }
    ~UpdateAddresses() override {
        for (const char* name : VARIABLES) ::unsetenv(name);
    }
    fotaro::testing::ScopedHome home;
    std::optional<ScopedDeploymentSettings> deployment;
};

TEST_F(UpdateAddresses, TheEnvironmentThenConfigThenTheDeployment) {
    EXPECT_EQ(update_server_url(), "https://Admin.Example.com");
    EXPECT_EQ(full_update_manifest_url(), "https://Admin.Example.com/releases/fotaro/full/client_manifest.json");
    EXPECT_EQ(full_update_allowed_hosts(), std::set<std::string>{"admin.example.com"});

    save_config({{"update_server_url", " https://mirror.example.net/u/ "}});
    EXPECT_EQ(update_server_url(), "https://mirror.example.net/u");
    ::setenv("FOTARO_UPDATE_SERVER_URL", "https://env.example.org//", 1);
    EXPECT_EQ(update_server_url(), "https://env.example.org");
    ::setenv("FOTARO_UPDATE_SERVER_URL", "", 1);
    EXPECT_EQ(update_server_url(), "https://mirror.example.net/u");

    // The full channel does not follow the update server address.
    EXPECT_EQ(full_update_signature_url(), "https://Admin.Example.com/releases/fotaro/full/client_manifest.sig");
    ::setenv("FOTARO_FULL_UPDATE_BASE_URL", "https://full.example.org/", 1);
    EXPECT_EQ(full_update_manifest_url(), "https://full.example.org/releases/fotaro/full/client_manifest.json");
    ::setenv("FOTARO_FULL_UPDATE_SIG_URL", " https://sig.example.org/x.sig ", 1);
    EXPECT_EQ(full_update_signature_url(), "https://sig.example.org/x.sig");
    ::setenv("FOTARO_FULL_UPDATE_URL", "not a url", 1);
    EXPECT_EQ(full_update_allowed_hosts(),
              (std::set<std::string>{"admin.example.com", "mirror.example.net", "sig.example.org"}));
}

TEST_F(UpdateAddresses, ThePublicKeyIsTheFirstNonBlankFile) {
    const auto folder = home.path();
    std::filesystem::create_directories(folder / "a");
    std::filesystem::create_directories(folder / "b");
    std::filesystem::create_directories(folder / "c");
    std::ofstream(folder / "a" / "update_public_key.txt") << " \n\t";
    std::ofstream(folder / "c" / "update_public_key.txt") << "  KEY-C\n";
    EXPECT_EQ(load_update_public_key({folder / "a", folder / "b", folder / "c"}), "KEY-C");
    EXPECT_THROW(
        {
            try {
                load_update_public_key({folder / "a", folder / "b"});
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "update public key missing");
                throw;
            }
        },
        std::runtime_error);
}

TEST_F(UpdateAddresses, NoKeyMeansNoFullUpdateService) { EXPECT_EQ(create_full_update_service(), nullptr); }

}  // namespace
}  // namespace fotaro::update
