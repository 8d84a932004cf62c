/*
 * Tests the check that a downloaded Windows program is signed by an expected publisher. Subject
 * text is first parsed into named parts, those parts are compared with the configured publisher,
 * and the full check on a file then returns either nothing, meaning accepted, or a sentence that
 * says why it was refused. The file tests use small prepared programs and need an extra root
 * certificate, which counts only in dev mode.
 */
#include "shell/code_signature.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tolvex {
namespace {

const std::string kFixtures = TOLVEX_SIGNING_FIXTURES;
const std::string kPublisher = "Tolvex Test Publisher";

TEST(CodeSignatureSubject, ParsesBothForms) {
  // Two notations are read: parts that start with a slash, and parts separated by commas. Both
  // lead to the same names, so "S=Washington" comes out as ST, and a quoted value keeps its comma
  // but loses its quotes.
  struct Case {
    std::string text;
    Subject want;
  } cases[] = {
      {"/C=RU/O=Tolvex Test/CN=Tolvex Test Publisher",
       {{"C", "RU"}, {"O", "Tolvex Test"}, {"CN", "Tolvex Test Publisher"}}},
      {"CN=Microsoft Corporation, O=Microsoft Corporation, L=Redmond, S=Washington, C=US",
       {{"CN", "Microsoft Corporation"}, {"O", "Microsoft Corporation"}, {"L", "Redmond"}, {"ST", "Washington"}, {"C", "US"}}},
      // Separators inside values do not split them.
      {"/O=A/B Ltd/CN=Name", {{"O", "A/B Ltd"}, {"CN", "Name"}}},
      {"CN=Name, O=\"Example, Inc.\"", {{"CN", "Name"}, {"O", "Example, Inc."}}},
      {"  ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSubject(c.text), c.want) << c.text;
}

TEST(CodeSignatureSubject, WhatNamesASigner) {
  const Subject ms = parseSubject("/C=US/ST=Washington/L=Redmond/O=Microsoft Corporation/CN=Microsoft Corporation");
  struct Case {
    std::string expected;
    bool names;
  } cases[] = {
      {"Microsoft Corporation", true},
      {"  Microsoft Corporation ", true},
      {"Microsoft", false},                  // a bare name is the whole common name
      {"microsoft corporation", false},      // exactly
      {"CN=Microsoft Corporation, O=Microsoft Corporation", true},
      {"CN=Microsoft Corporation, S=Washington", true},
      {"CN=Microsoft Corporation, O=Contoso", false},
      {"O=Microsoft Corporation", true},
      {"", false},
  };
  // An expected text with named parts must agree on each part it gives, while parts it leaves out
  // do not matter: "CN=..., S=Washington" passes without O, but "O=Contoso" beside the right CN
  // fails.
  for (const auto& c : cases) EXPECT_EQ(subjectNames(ms, c.expected), c.names) << c.expected;
  // A signer without a subject must match no publisher.
  EXPECT_FALSE(subjectNames({}, "Microsoft Corporation"));
}

TEST(CodeSignatureOptions, ExtraCaOnlyInDevMode) {
  EXPECT_EQ(signatureOptionsFor(true, "/tmp/ca.pem").extraCaFile, "/tmp/ca.pem");
  EXPECT_EQ(signatureOptionsFor(false, "/tmp/ca.pem").extraCaFile, "");
}

// Real files: a small mingw-built program signed with osslsigncode under a throw-away root.
class CodeSignatureFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body. The presence of this one file stands for the
    // whole set.
    if (!std::filesystem::exists(kFixtures + "/signed.exe"))
      GTEST_SKIP() << "no signed test installers (mingw-w64 missing from this build)";
  }
  // The test root is not among the system's trusted roots, so the tests hand it over as the extra
  // CA.
  SignatureOptions trusted() const { return {kFixtures + "/test-ca.pem"}; }
};

TEST_F(CodeSignatureFiles, TellsTheFilesApart) {
  struct Case {
    std::string file;
    std::string expected;
    // Empty means the file is accepted. The texts are compared in full, so a change of wording in
    // the checker has to be repeated here.
    std::optional<std::string> refusal;
  } cases[] = {
      {"signed.exe", kPublisher, std::nullopt},
      {"signed.exe", "CN=Tolvex Test Publisher, O=Tolvex Test, C=RU", std::nullopt},
      {"unsigned.exe", kPublisher, "code signature not verified: the file is not signed"},
      {"tampered.exe", kPublisher, "code signature not verified: the file was changed after it was signed"},
      {"foreign.exe", kPublisher, "code signature not verified: the signature's certificate chain is not trusted"},
      {"other-publisher.exe", kPublisher,
       "code signature not verified: signed by \"O=Someone Else, CN=Someone Else\", not by \"Tolvex Test Publisher\""},
      {"signed.exe", "Someone Else",
       "code signature not verified: signed by \"C=RU, O=Tolvex Test, CN=Tolvex Test Publisher\", not by \"Someone Else\""},
      {"signed.exe", "", "code signature not verified: no trusted publisher is configured"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verifyCodeSignature(kFixtures + "/" + c.file, c.expected, trusted()), c.refusal) << c.file;
}

TEST_F(CodeSignatureFiles, TheTestRootIsNotTrustedWithoutTheExtraCa) {
  EXPECT_EQ(verifyCodeSignature(kFixtures + "/signed.exe", kPublisher),
            "code signature not verified: the signature's certificate chain is not trusted");
}

TEST_F(CodeSignatureFiles, MissingFilesAreRefused) {
  auto missing = verifyCodeSignature(kFixtures + "/absent.exe", kPublisher, trusted());
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->find("cannot be read"), std::string::npos);
  // The program itself is good, so this refusal comes from the CA file alone: a CA file that was
  // asked for but is absent must not be passed over silently.
  auto badCa = verifyCodeSignature(kFixtures + "/signed.exe", kPublisher, {kFixtures + "/absent-ca.pem"});
  ASSERT_TRUE(badCa);
  EXPECT_NE(badCa->find("the extra CA file cannot be read"), std::string::npos);
}

}  // namespace
}  // namespace tolvex
