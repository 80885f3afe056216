// The Java natives of the class java2ebx: the token functions of the
// library with Java strings, string buffers and byte arrays.
#include <jni.h>

#include <string>

#include "zqEbicsLib.h"

namespace {

// A Java string's modified UTF-8 text for the length of a call.
class Texte {
 public:
  Texte(JNIEnv* env, jstring s) : env_(env), s_(s), t_(s ? env->GetStringUTFChars(s, nullptr) : nullptr) {}
  ~Texte() {
    if (t_) env_->ReleaseStringUTFChars(s_, t_);
  }
  Texte(const Texte&) = delete;
  Texte& operator=(const Texte&) = delete;
  const char* c() const { return t_; }

 private:
  JNIEnv* env_;
  jstring s_;
  const char* t_;
};

bool ajoute(JNIEnv* env, jobject tampon, const char* texte) {
  jclass c = env->GetObjectClass(tampon);
  jmethodID m = c ? env->GetMethodID(c, "append", "(Ljava/lang/String;)Ljava/lang/StringBuffer;") : nullptr;
  if (!m) {
    env->ExceptionClear();
    return false;
  }
  jstring s = env->NewStringUTF(texte);
  if (!s) return false;
  env->CallObjectMethod(tampon, m, s);
  env->DeleteLocalRef(s);
  return !env->ExceptionCheck();
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_java2ebx_EBXGetLastError(JNIEnv*, jobject) { return EBXGetLastError(); }

JNIEXPORT jint JNICALL Java_java2ebx_EBXEnumCertifInit(JNIEnv* env, jobject, jstring module) {
  Texte m(env, module);
  return EBXEnumCertifInit(m.c());
}

JNIEXPORT jint JNICALL Java_java2ebx_EBXEnumCertifNext(JNIEnv* env, jobject, jobject cle, jobject nom) {
  if (!cle || !nom) return -1;
  char c[41] = {}, n[41] = {};
  const int r = EBXEnumCertifNext(c, sizeof c, n, sizeof n);
  if (r != 0) return r;
  return ajoute(env, cle, c) && ajoute(env, nom, n) ? 0 : -1;
}

JNIEXPORT jint JNICALL Java_java2ebx_EBXEnumCertifDone(JNIEnv*, jobject) { return EBXEnumCertifDone(); }

JNIEXPORT jint JNICALL Java_java2ebx_EBXSign(JNIEnv* env, jobject, jstring module, jstring pin, jstring cle,
                                             jbyteArray donnees, jbyteArray signature) {
  if (!module || !pin || !cle || !donnees || !signature) return -1;
  Texte m(env, module), p(env, pin), k(env, cle);
  const jsize nd = env->GetArrayLength(donnees), ns = env->GetArrayLength(signature);
  jbyte* d = env->GetByteArrayElements(donnees, nullptr);
  jbyte* s = env->GetByteArrayElements(signature, nullptr);
  int r = -1;
  if (d && s)
    r = EBXSign(m.c(), p.c(), k.c(), reinterpret_cast<const char*>(d), nd, reinterpret_cast<char*>(s), ns);
  if (s) env->ReleaseByteArrayElements(signature, s, 0);
  if (d) env->ReleaseByteArrayElements(donnees, d, JNI_ABORT);
  return r;
}

}  // extern "C"
