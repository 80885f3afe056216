#include "threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using horloge = std::chrono::steady_clock;

// Waits until *porte is set, then returns 7.
int attend_porte(void* arg) {
  auto* porte = static_cast<std::atomic<bool>*>(arg);
  while (!porte->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return 7;
}

struct Temoin {
  std::atomic<bool>* detruit;
  ~Temoin() { detruit->store(true); }
};

int finit_par_fin_thread(void* arg) {
  Temoin t{static_cast<std::atomic<bool>*>(arg)};
  fin_thread(42);
}

int lance_une_exception(void*) { throw std::runtime_error("x"); }

int64_t ms_depuis(horloge::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(horloge::now() - t).count();
}

TEST(Threads, LeFilRendLeCodeDeSaRoutine) {
  std::atomic<bool> porte{false};
  HandleThread h;
  ASSERT_EQ(lance_thread(attend_porte, &porte, h), 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(thread_termine(h), 0);
  EXPECT_EQ(code_thread(h), 0);
  porte = true;
  EXPECT_EQ(attend_fin_thread(h), 0);
  EXPECT_EQ(thread_termine(h), 1);
  EXPECT_EQ(code_thread(h), 7);
}

TEST(Threads, FinThreadDeroulePileEtDonneSonCode) {
  std::atomic<bool> detruit{false};
  HandleThread h;
  ASSERT_EQ(lance_thread(finit_par_fin_thread, &detruit, h), 0);
  ASSERT_EQ(attend_fin_thread(h), 0);
  EXPECT_EQ(code_thread(h), 42);
  EXPECT_TRUE(detruit.load());

  ASSERT_EQ(lance_thread(lance_une_exception, nullptr, h), 0);
  ASSERT_EQ(attend_fin_thread(h), 0);
  EXPECT_EQ(code_thread(h), -1);
}

TEST(Threads, PoigneesInvalidesEtLimiteDe64) {
  HandleThread vide;
  EXPECT_EQ(lance_thread(nullptr, nullptr, vide), -1);
  EXPECT_FALSE(vide);
  EXPECT_EQ(attend_thread(vide), -1);
  EXPECT_EQ(attend_fin_thread(vide), -1);
  EXPECT_EQ(thread_termine(vide), -1);
  EXPECT_EQ(attend_threads({}), -1);
  EXPECT_EQ(attend_threads({vide}), -1);

  std::atomic<bool> porte{false};
  std::vector<HandleThread> fils(THREAD_MAX_ATTENTE + 1);
  for (HandleThread& h : fils) ASSERT_EQ(lance_thread(attend_porte, &porte, h), 0);
  EXPECT_EQ(attend_threads(fils, 10), -1);
  const std::vector<HandleThread> soixante_quatre(fils.begin(), fils.begin() + THREAD_MAX_ATTENTE);
  EXPECT_EQ(attend_threads(soixante_quatre, 10), 0);
  porte = true;
  for (HandleThread& h : fils) EXPECT_EQ(attend_fin_thread(h), 0);
  EXPECT_EQ(attend_threads(soixante_quatre, 10), THREAD_MAX_ATTENTE);
}

TEST(Threads, LAttenteRendLaMainDesQuUnFilSeTermine) {
  std::atomic<bool> porte_a{false}, porte_b{false};
  std::vector<HandleThread> fils(2);
  ASSERT_EQ(lance_thread(attend_porte, &porte_a, fils[0]), 0);
  ASSERT_EQ(lance_thread(attend_porte, &porte_b, fils[1]), 0);

  auto t = horloge::now();
  EXPECT_EQ(attend_threads(fils, 200), 0);
  EXPECT_GE(ms_depuis(t), 190);
  t = horloge::now();
  EXPECT_EQ(attend_thread(fils[0]), 0);  // still running after its second
  EXPECT_GE(ms_depuis(t), 990);

  porte_b = true;
  t = horloge::now();
  EXPECT_EQ(attend_threads(fils, 5000), 1);
  EXPECT_LT(ms_depuis(t), 2000);
  // An ended thread answers every later wait at once.
  t = horloge::now();
  EXPECT_EQ(attend_threads(fils, 5000), 1);
  EXPECT_EQ(attend_thread(fils[1]), 0);
  EXPECT_LT(ms_depuis(t), 500);

  porte_a = true;
  EXPECT_EQ(attend_fin_thread(fils[0]), 0);
  EXPECT_EQ(attend_threads(fils, 0), 2);
}

}  // namespace
